// The records of the control channel's calls, as the client writes and reads them. Field names
// and order are the wire's: the gateway matches fields by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "mpcore/rpc/client.h"
#include "quic/value_codec.h"

namespace corvane::core {

namespace value = quic::value;

// The headers in front of every call and every answer.
using Request = rpc::Request;
using Response = rpc::Response;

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

// Each address 4 bytes (IPv4) or 16 (IPv6, or IPv4 in its mapped form).
struct LookupReply {
  std::vector<base::Bytes> IPs;
  static const value::ValueType& ValueRecord();
};

}  // namespace corvane::core
