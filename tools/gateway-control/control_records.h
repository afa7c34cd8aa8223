// The records of the control channel's request/response exchange, as the gateway side reads
// and writes them. Field names and order are the wire's: the peer matches fields by name.
// Kept apart from the client's own declarations on purpose, so a client that misspells a field
// meets a peer that does not share its mistake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quic/value_codec.h"

namespace gwcontrol {

namespace value = quic::value;

// The header in front of every call.
struct RPCRequest {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  static const value::ValueType& ValueRecord();
};

// The header in front of every answer.
struct RPCResponse {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
  static const value::ValueType& ValueRecord();
};

struct AuthArgs {
  std::string Token;
  bool T2Acc = false;
  std::string T2Out;
  std::string T2APP;
  std::string AuthCode;
  bool PPv2 = false;
  bool TOA = false;
  std::string RealAddr;
  static const value::ValueType& ValueRecord();
};

struct AuthReply {
  int64_t Status = 0;
  std::string Ability;
  static const value::ValueType& ValueRecord();
};

struct PrivateAuthArgs {
  std::string KeyID;
  std::string CipherText;
  std::string Signature;
  static const value::ValueType& ValueRecord();
};

struct ReportSessionArgs {
  uint64_t SessionID = 0;
  std::string Token;
  bool T2Acc = false;
  std::string T2Out;
  std::string T2APP;
  std::string AuthCode;
  bool PPv2 = false;
  bool TOA = false;
  std::string RealAddr;
  static const value::ValueType& ValueRecord();
};

struct HeartbeatArgs {
  static const value::ValueType& ValueRecord();
};

struct StatusArgs {
  static const value::ValueType& ValueRecord();
};

struct LookupArgs {
  std::string Host;
  static const value::ValueType& ValueRecord();
};

struct LookupReply {
  std::vector<base::Bytes> IPs;  // 4 or 16 bytes each
  static const value::ValueType& ValueRecord();
};

// The body of an answer that carries nothing: an error answer, or a call whose client keeps no
// reply. An unnamed empty record, as the usual server runtime sends.
struct NoReply {
  static const value::ValueType& ValueRecord();
};

}  // namespace gwcontrol
