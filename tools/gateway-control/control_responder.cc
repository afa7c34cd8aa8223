/*
 * Answers control calls read from a connection with what the script dictates. Serve and
 * ServeMaybeHeader wrap the connection in a byte source and a message reader, hand these to
 * Converse, and close the connection when it returns; ServeMaybeHeader first consumes a leading
 * stream header. Converse keeps one decoder and one encoder for the whole conversation, since
 * net/rpc's encoding describes a type only once per stream. The script is const and so is shared
 * by conversations without a lock, but the hooks are read unlocked and must be set before serving
 * starts.
 */
#include "tools/gateway-control/control_responder.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/net/resolver.h"
#include "mpcore/proxy/stream_header.h"
#include "mpcore/utils/mask.h"
#include "tools/gateway-control/control_message_reader.h"

namespace gwcontrol {

namespace {

// What ended a conversation before its peer did: the peer's name and the reason, once.
void ControlEnded(const ControlPeer& peer, const base::Error& e) {
  LOG_WARN("control: closing the connection from %s: %v", peer.addr, e);
}

std::string ControlIPList(const std::vector<base::Bytes>& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) out += ' ';
    out += base::net::IP::FromBytes(ips[i]).String();
  }
  return out + "]";
}

// The result reaches both the log and onCall, so the token and the authentication code are masked
// here, before the text exists.
std::string ControlAuthDetail(const AuthArgs& a) {
  return base::Sprintf("token=%s t2acc=%t t2out=%q t2app=%q authcode=%s ppv2=%t toa=%t realaddr=%q",
                       corvane::utils::Mask(a.Token), a.T2Acc, a.T2Out, a.T2APP,
                       corvane::utils::Mask(a.AuthCode), a.PPv2, a.TOA, a.RealAddr);
}

// Gives a reported session the shape of an Auth call, so both share Authenticate and the detail
// text. SessionID has no place in AuthArgs; the caller passes it separately.
AuthArgs AuthArgsOfReport(const ReportSessionArgs& r) {
  AuthArgs a;
  a.Token = r.Token;
  a.T2Acc = r.T2Acc;
  a.T2Out = r.T2Out;
  a.T2APP = r.T2APP;
  a.AuthCode = r.AuthCode;
  a.PPv2 = r.PPv2;
  a.TOA = r.TOA;
  a.RealAddr = r.RealAddr;
  return a;
}

}  // namespace

ControlResponder::ControlResponder(ControlScript script) : script_(std::move(script)) {}

std::string ControlResponder::Authenticate(const ControlAuth& a) {
  // PradexAuth carries no token: Converse passes empty args for it, which would be refused
  // whenever the script sets a token.
  const bool tokenChecked = a.method != "Control.PradexAuth";
  if (tokenChecked && !script_.token.empty() && a.args.Token != script_.token) {
    return script_.refuseText;
  }
  // Runs before the answer is written, so an accepted session is reported even when the script
  // holds the answer back.
  if (onAuth) onAuth(a);
  return "";
}

void ControlResponder::Serve(base::net::Conn& c, const ControlPeer& peer) {
  ConnByteSource src(c);
  ControlMessageReader in(src, script_.maxMessage);
  Converse(in, c, peer);
  c.Close();
}

void ControlResponder::ServeMaybeHeader(base::net::Conn& c, const ControlPeer& peer) {
  ConnByteSource src(c);
  ControlMessageReader in(src, script_.maxMessage);
  uint8_t first = 0;
  // Peek leaves the byte in the reader, so a connection without a header still gives Converse its
  // first request whole.
  base::Error e = in.Peek(first);
  if (!e && first == corvane::proxy::kHeaderVersion) {
    // Read through the reader, not the connection, because the peeked byte has already been taken
    // from the connection.
    auto h = corvane::proxy::ReadStreamHeader(in);
    if (!h.ok()) {
      e = base::Errorf("parse header failed: %v", h.error());
    } else if (h->command != corvane::proxy::kCommandControl) {
      e = base::Errorf("stream header command %d is not the control command", h->command);
    }
  }
  if (e) {
    if (!e.IsEOF()) ControlEnded(peer, e);
  } else {
    Converse(in, c, peer);
  }
  c.Close();
}

void ControlResponder::Converse(ControlMessageReader& in, base::net::Conn& c,
                                const ControlPeer& peer) {
  value::Decoder dec([&in](uint8_t* p, size_t n) { return in.Read(p, n); }, script_.maxMessage);
  base::Bytes out;
  value::Encoder enc(out);
  for (;;) {
    // A fresh record each turn: the encoding omits zero fields, so a reused one would keep the
    // previous call's Seq when the peer sends 0.
    RPCRequest req;
    if (base::Error e = dec.Decode(req)) {
      if (!e.IsEOF()) ControlEnded(peer, base::Errorf("cannot read a request: %v", e));
      return;
    }
    ControlCall call;
    call.peer = peer;
    call.method = req.ServiceMethod;
    call.seq = req.Seq;
    // The answer's body: one of these, chosen below.
    AuthReply authReply;
    LookupReply lookupReply;
    NoReply none;
    // The type and the untyped pointer must change together, because EncodeValue reads the body by
    // this type. The candidates are declared outside the branches to live until then.
    const value::ValueType* bodyType = &NoReply::ValueRecord();
    const void* body = &none;
    base::Error bodyErr;  // the argument could not be read
    const std::string& m = req.ServiceMethod;
    const auto& known = ControlMethods();
    const bool isKnown = std::find(known.begin(), known.end(), m) != known.end();
    // A scripted error replaces the method's own answer; the argument is still read.
    const std::string* scripted = nullptr;
    // An entry for the exact method wins over "*". Unknown methods match neither and keep their
    // own error text.
    if (auto it = script_.errors.find(m); isKnown && it != script_.errors.end()) {
      scripted = &it->second;
    } else if (auto any = script_.errors.find("*"); isKnown && any != script_.errors.end()) {
      scripted = &any->second;
    }
    const bool act = scripted == nullptr;
    if (!isKnown) {
      // The usual server runtime's texts, so a client sees what it would see there.
      const size_t dot = m.rfind('.');
      if (dot == std::string::npos) {
        call.error = "rpc: service/method request ill-formed: " + m;
      } else if (m.substr(0, dot) != "Control") {
        call.error = "rpc: can't find service " + m;
      } else {
        call.error = "rpc: can't find method " + m;
      }
      // The argument must be consumed even for an unknown method, or its bytes would be read as
      // the next request header.
      bodyErr = dec.Discard();
    } else if (m == "Control.Auth") {
      AuthArgs a;
      bodyErr = dec.Decode(a);
      call.detail = ControlAuthDetail(a);
      if (!bodyErr && act) {
        call.error = Authenticate(ControlAuth{peer.sessionID, m, a, ""});
        authReply.Ability = script_.ability;
        bodyType = &AuthReply::ValueRecord();
        body = &authReply;
      }
    } else if (m == "Control.PradexAuth") {
      PrivateAuthArgs a;
      bodyErr = dec.Decode(a);
      call.detail =
          base::Sprintf("keyid=%q ciphertext=%s signature=%s", a.KeyID,
                        corvane::utils::Mask(a.CipherText), corvane::utils::Mask(a.Signature));
      if (!bodyErr && act) call.error = Authenticate(ControlAuth{peer.sessionID, m, {}, a.KeyID});
    } else if (m == "Control.ReportNewSession") {
      ReportSessionArgs a;
      bodyErr = dec.Decode(a);
      AuthArgs as = AuthArgsOfReport(a);
      call.detail = base::Sprintf("session=%x %s", a.SessionID, ControlAuthDetail(as));
      if (!bodyErr && act) call.error = Authenticate(ControlAuth{a.SessionID, m, as, ""});
    } else if (m == "Control.Heartbeat") {
      HeartbeatArgs a;
      bodyErr = dec.Decode(a);
    } else if (m == "Control.Status") {
      StatusArgs a;
      bodyErr = dec.Decode(a);
    } else if (m == "Control.LookupIP") {
      LookupArgs a;
      bodyErr = dec.Decode(a);
      call.detail = base::Sprintf("host=%q", a.Host);
      if (!bodyErr && act) {
        std::vector<base::net::IP> ips;
        // Scripted names come before the resolver. A name listed with no addresses is a successful
        // empty answer, not an error.
        auto it = script_.lookup.find(a.Host);
        if (it != script_.lookup.end()) {
          ips = it->second;
        } else if (!script_.useResolver) {
          call.error = "lookup " + a.Host + ": no such host";
        } else if (auto r = base::net::LookupIP(a.Host); r.ok()) {
          ips = *r;
        } else {
          call.error = r.error().Text();
        }
        for (const auto& ip : ips) {
          const bool v4 = ip.Is4();
          if (v4 && script_.ipv4Len == 4) {
            const auto b4 = *ip.To4();
            lookupReply.IPs.emplace_back(b4.begin(), b4.end());
          } else {
            lookupReply.IPs.push_back(ip.To16().ToBytes());
          }
        }
        call.detail += " ips=" + ControlIPList(lookupReply.IPs);
        bodyType = &LookupReply::ValueRecord();
        body = &lookupReply;
      }
    }
    // After a failed decode the position in the stream is unknown, so the conversation ends with
    // no answer and no onCall.
    if (bodyErr) {
      ControlEnded(peer, base::Errorf("cannot read the argument of %s: %v", m, bodyErr));
      return;
    }
    if (scripted) call.error = *scripted;
    call.answered = !script_.silent.count(m);
    if (call.answered) {
      RPCResponse resp{req.ServiceMethod, req.Seq, call.error};
      // A net/rpc client reads a body after every response header, so an error travels with an
      // empty record, replacing any body chosen above.
      if (!call.error.empty()) {
        bodyType = &NoReply::ValueRecord();
        body = &none;
      }
      // Empties the buffer but keeps the encoder's state; header and body then leave in one write.
      out.clear();
      base::Error e = enc.Encode(resp);
      if (!e) e = enc.EncodeValue(*bodyType, body);
      if (!e) e = c.Write(out);
      if (e) {
        ControlEnded(peer, base::Errorf("cannot answer %s: %v", m, e));
        return;
      }
    }
    LOG_INFO("control: %s %s seq=%d %s error=%q answered=%t", peer.addr, m, req.Seq, call.detail,
             call.error, call.answered);
    if (onCall) onCall(call);
  }
}

}  // namespace gwcontrol
