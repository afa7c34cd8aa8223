// The control responder against the reference runtime's RPC client (Go's net/rpc over a plain
// TCP connection), and its handling of requests it cannot read.
#include "tools/gateway-control/control_responder.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/net/tcp_conn.h"
#include "mpcore/proxy/stream_header.h"
#include "quic/test_tools/oracle.h"
#include "quic/test_tools/temp_dir.h"
#include "tools/gateway-control/control_listener.h"
#include "tools/gateway-control/control_message_reader.h"

namespace gwcontrol {
namespace {

namespace tt = quic::test_tools;

// The resolver is off so that an unlisted name fails the same way on every machine. "empty.test"
// is listed without addresses to tell an empty answer from an unknown host.
ControlScript CtlTestScript() {
  ControlScript s;
  s.token = "tok";
  s.refuseText = "auth failed: token refused";
  s.ability = "Bonding AuthCode";
  s.lookup["example.test"] = {*base::net::IP::Parse("192.0.2.1"),
                              *base::net::IP::Parse("2001:db8::1")};
  s.lookup["empty.test"] = {};
  s.useResolver = false;
  return s;
}

// Records what the responder's hooks saw.
struct CtlHookLog {
  // Guards both vectors, since the hooks run on the connections' tasks while the test body reads
  // them.
  std::mutex mu;
  std::vector<ControlCall> calls;
  std::vector<ControlAuth> auths;
  // Assigns the hooks without a lock, so call it before the listener starts. The lambdas hold this
  // object's address, so it must outlive the last call.
  void Attach(ControlResponder& r) {
    r.onCall = [this](const ControlCall& c) {
      std::lock_guard l(mu);
      calls.push_back(c);
    };
    r.onAuth = [this](const ControlAuth& a) {
      std::lock_guard l(mu);
      auths.push_back(a);
    };
  }
};

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty output gives none.
std::vector<std::string> CtlLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Builds the Go client once for the suite and runs it as a separate process for each script. The
// build happens in static setup, so its failure is kept in buildError_ and reported by SetUp in
// each test.
class ControlResponderGoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without Go nothing is built and buildError_ stays empty; the oracle check in SetUp comes
    // first and deals with that case.
    if (!tt::OracleMissing(tt::OracleKind::kGo).empty()) return;
    dir_ = std::make_unique<tt::TempDir>("rpcctl");
    client_ = dir_->File("rpcctl");
    tt::ProcessResult r = tt::BuildGo("tests/go/rpcctl/main.go", client_);
    if (!r.ok()) buildError_ = "building the Go reference failed: " + r.out + r.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    REQUIRE_ORACLE(tt::OracleKind::kGo);
    ASSERT_TRUE(buildError_.empty()) << buildError_;
  }

  // Runs the Go client against `addr` with the call lines of `script`.
  static std::vector<std::string> RunClient(const base::net::UDPAddr& addr,
                                            const std::string& script, bool header = false) {
    std::vector<std::string> argv = {client_, "client", "-addr", addr.String()};
    if (header) argv.push_back("-header");
    tt::ProcessOptions o;
    o.input = script;
    tt::ProcessResult r = tt::RunProcess(argv, o);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The output is still returned, so the caller's comparison shows how far the
    // client got.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return CtlLines(r.out);
  }

  static std::unique_ptr<tt::TempDir> dir_;
  static std::string client_;
  static std::string buildError_;
};
std::unique_ptr<tt::TempDir> ControlResponderGoTest::dir_;
std::string ControlResponderGoTest::client_;
std::string ControlResponderGoTest::buildError_;

// Makes fourteen calls on one connection. The refused, failed and unknown ones sit in the middle,
// so the closing Heartbeat succeeds only if none of them ended the conversation or left argument
// bytes unread.
TEST_F(ControlResponderGoTest, EveryMethodGetsItsScriptedAnswer) {
  ControlResponder r(CtlTestScript());
  CtlHookLog hooks;
  hooks.Attach(r);
  // Port 0 lets the system pick a free port; the client is given the real one from Addr().
  auto l = ControlListener::Start(r, *base::net::UDPAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l.ok()) << l.error().Text();
  const std::vector<std::string> got = RunClient((*l)->Addr(),
                                                 "Auth tok code\n"
                                                 "Auth wrong\n"
                                                 "PradexAuth key-1\n"
                                                 "Heartbeat\n"
                                                 "ReportNewSession 1a2b3c tok\n"
                                                 "ReportNewSession 99 wrong\n"
                                                 "Status\n"
                                                 "LookupIP example.test\n"
                                                 "LookupIP empty.test\n"
                                                 "LookupIP other.test\n"
                                                 "Call Control.Nope\n"
                                                 "Call Other.Auth\n"
                                                 "Call NoDot\n"
                                                 "Heartbeat\n");
  // One line per call, in order. The lengths after LookupIP are those of the address bytes as
  // sent: without ipv4Len set to 4, the IPv4 address also travels as 16 bytes.
  const std::vector<std::string> want = {
      "Control.Auth ok {Status:0 Ability:Bonding AuthCode}",
      "Control.Auth error auth failed: token refused",
      "Control.PradexAuth ok ",
      "Control.Heartbeat ok ",
      "Control.ReportNewSession ok ",
      "Control.ReportNewSession error auth failed: token refused",
      "Control.Status ok ",
      "Control.LookupIP ok [192.0.2.1 2001:db8::1] len=[16 16]",
      "Control.LookupIP ok [] len=[]",
      "Control.LookupIP error lookup other.test: no such host",
      "Control.Nope error rpc: can't find method Control.Nope",
      "Other.Auth error rpc: can't find service Other.Auth",
      "NoDot error rpc: service/method request ill-formed: NoDot",
      "Control.Heartbeat ok ",
  };
  EXPECT_EQ(got, want);
  (*l)->Close();
  // onCall runs after the answer is written, so the client can be done before the last hook is.
  // The log is therefore read only after the listener is closed.
  std::lock_guard g(hooks.mu);
  // Accepted authentications only, each naming its session: the carrying one (0 on plain
  // TCP) for Auth and PradexAuth, the reported one for ReportNewSession.
  ASSERT_EQ(hooks.auths.size(), 3u);
  EXPECT_EQ(hooks.auths[0].method, "Control.Auth");
  EXPECT_EQ(hooks.auths[0].args.AuthCode, "code");
  EXPECT_TRUE(hooks.auths[0].args.T2Acc);
  EXPECT_EQ(hooks.auths[0].args.T2Out, "out");
  EXPECT_EQ(hooks.auths[0].args.RealAddr, "192.0.2.7:9");
  EXPECT_EQ(hooks.auths[1].method, "Control.PradexAuth");
  EXPECT_EQ(hooks.auths[1].keyID, "key-1");
  EXPECT_EQ(hooks.auths[2].method, "Control.ReportNewSession");
  // The client's script gives the session in hexadecimal, so "1a2b3c" arrives as 0x1a2b3c.
  EXPECT_EQ(hooks.auths[2].sessionID, 0x1a2b3cu);
  // The client's sequence numbers, from 0; credentials never shown.
  ASSERT_EQ(hooks.calls.size(), want.size());
  // Also shows that calls are recorded in the order sent, refused and unknown ones included.
  for (size_t i = 0; i < hooks.calls.size(); ++i) EXPECT_EQ(hooks.calls[i].seq, i);
  for (const auto& c : hooks.calls) {
    EXPECT_EQ(c.detail.find("token=tok"), std::string::npos) << c.detail;
    EXPECT_EQ(c.detail.find("authcode=code"), std::string::npos) << c.detail;
  }
}

TEST_F(ControlResponderGoTest, HeaderFourByteAddressesAndScriptedErrors) {
  ControlScript s = CtlTestScript();
  // With an empty script token Authenticate skips the comparison, so "Auth anything" is accepted.
  s.token.clear();  // any token
  // Shortens IPv4 addresses only; the IPv6 one keeps 16 bytes, hence len=[4 16] below.
  s.ipv4Len = 4;
  s.errors["Control.Heartbeat"] = "heartbeat refused by script";
  ControlResponder r(s);
  auto l = ControlListener::Start(r, *base::net::UDPAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // A connection that starts with the control stream header, as a client's stream does; and
  // a second connection that sends its first request again with no sequence number.
  const std::vector<std::string> got = RunClient((*l)->Addr(),
                                                 "Auth anything\n"
                                                 "Heartbeat\n"
                                                 "LookupIP example.test\n"
                                                 "Reconnect\n"
                                                 "Heartbeat\n"
                                                 "Status\n",
                                                 /*header=*/true);
  // Six script lines give five results, since Reconnect prints nothing itself. The last two come
  // from the second connection.
  const std::vector<std::string> want = {
      "Control.Auth ok {Status:0 Ability:Bonding AuthCode}",
      "Control.Heartbeat error heartbeat refused by script",
      "Control.LookupIP ok [192.0.2.1 2001:db8::1] len=[4 16]",
      "Control.Heartbeat error heartbeat refused by script",
      "Control.Status ok ",
  };
  EXPECT_EQ(got, want);

  // The wildcard overrides even a correct token and a listed host, yet Control.Nope must still get
  // the unknown-method text. A second responder is needed because a script is fixed at
  // construction.
  ControlScript all = CtlTestScript();
  all.errors["*"] = "gateway is down";
  ControlResponder down(all);
  auto l2 = ControlListener::Start(down, *base::net::UDPAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l2.ok());
  EXPECT_EQ(RunClient((*l2)->Addr(), "Auth tok\nLookupIP example.test\nCall Control.Nope\n"),
            (std::vector<std::string>{"Control.Auth error gateway is down",
                                      "Control.LookupIP error gateway is down",
                                      "Control.Nope error rpc: can't find method Control.Nope"}));
}

// Request bytes made with the project's own encoder, for the cases the reference client
// cannot send.
base::Bytes CtlRequestBytes(value::Encoder& enc, base::Bytes& out, const std::string& method,
                            uint64_t seq) {
  // `out` must be the buffer that `enc` writes to; clearing it makes the result this message
  // alone. The encoder remembers types it has described, so the bytes of a second call make sense
  // only after those of the first on the same stream. The argument is left for the caller to
  // append.
  out.clear();
  RPCRequest req{method, seq};
  EXPECT_FALSE(enc.Encode(req));
  return out;
}

struct CtlBadCase {
  const char* name;
  std::string logged;      // part of the warning that ends the connection
  // A function rather than ready bytes, so a failed expectation while building them is reported
  // under the case's own trace.
  base::Bytes (*bytes)();  // what the peer sends
};

// The prefix byte fc announces a four-byte length, 06 40 00 00, which is 104857600. The 64 bytes
// that follow are far fewer, so the refusal must come from the declared length alone.
base::Bytes CtlOversized() {
  // A message declaring 100 MiB, then a little of it.
  base::Bytes b = {0xfc, 0x06, 0x40, 0x00, 0x00};
  b.insert(b.end(), 64, 0x11);
  return b;
}
// The prefix byte fd announces three length bytes, 01 00 01, which make 65537, one more than the
// limit of 65536.
base::Bytes CtlJustOverLimit() {
  // 64 KiB + 1 declared (fe 01 00 01): refused before a byte of it is kept.
  return {0xfd, 0x01, 0x00, 0x01, 0x05};
}
// The length 5 matches the five bytes after it, so the message passes the reader and is refused by
// the decoder.
base::Bytes CtlGarbageDefinition() { return {0x05, 0x7f, 0x01, 0x02, 0x03, 0x04}; }
// A length takes at most eight bytes, but f0 announces sixteen (256 - 240), so the prefix itself
// is invalid.
base::Bytes CtlBadLengthPrefix() { return {0xf0, 0x01}; }
// The header is well formed and only its command is wrong, so ServeMaybeHeader refuses it before
// Converse starts.
base::Bytes CtlWrongHeaderCommand() {
  auto h = corvane::proxy::BuildStreamHeaderText(corvane::proxy::kCommandTCP, "192.0.2.1:80");
  return *h;
}
// A LookupIP argument whose Host is a number: incompatible with the record.
struct CtlWrongLookup {
  // The record and field names are those of the real argument; only the field's type differs.
  int64_t Host = 7;
  static const value::ValueType& ValueRecord() {
    static const value::ValueType t =
        value::Record<CtlWrongLookup>("LookupArgs", {VALUE_FIELD(CtlWrongLookup, Host)});
    return t;
  }
};

base::Bytes CtlArgumentOfWrongType() {
  base::Bytes out;
  value::Encoder enc(out);
  // The copy in `b` lets `out` be reused for the argument. Both messages must come from one
  // encoder because they form one stream; the request header then decodes and the failure falls on
  // the argument.
  base::Bytes b = CtlRequestBytes(enc, out, "Control.LookupIP", 0);
  out.clear();
  EXPECT_FALSE(enc.Encode(CtlWrongLookup{}));
  b.insert(b.end(), out.begin(), out.end());
  return b;
}
base::Bytes CtlTruncatedRequest() {
  base::Bytes out;
  value::Encoder enc(out);
  base::Bytes b = CtlRequestBytes(enc, out, "Control.Heartbeat", 0);
  // The encoded method name is longer than three bytes, so the cut falls inside the header's last
  // message and not between messages.
  b.resize(b.size() - 3);
  return b;
}

// Sends each kind of unreadable input on its own connection and checks for its warning and the
// close. A heartbeat on another connection before the first case and after each one shows that the
// neighbour is unaffected.
TEST(ControlResponderBadInput, ClosesOnlyThatConnectionWithAClearLine) {
  const std::vector<CtlBadCase> cases = {
      {"oversized", "message of 104857600 bytes exceeds the limit of 65536", CtlOversized},
      {"just over the limit", "message of 65537 bytes exceeds the limit of 65536",
       CtlJustOverLimit},
      {"garbage definition", "cannot read a request: value:", CtlGarbageDefinition},
      {"bad length prefix", "invalid message length", CtlBadLengthPrefix},
      {"TCP header", "stream header command 1 is not the control command", CtlWrongHeaderCommand},
      {"argument of the wrong type", "cannot read the argument of Control.LookupIP",
       CtlArgumentOfWrongType},
      {"truncated request", "unexpected EOF", CtlTruncatedRequest},
  };
  ControlResponder r(CtlTestScript());
  auto l = ControlListener::Start(r, *base::net::UDPAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l.ok());
  base::Clock& clock = base::SystemClock();
  // One good conversation stays open across all the bad ones.
  auto good = base::net::TCPConn::Dial((*l)->Addr(), base::Duration::Seconds(5), clock);
  ASSERT_TRUE(good.ok());
  base::Bytes goodOut;
  value::Encoder goodEnc(goodOut);
  // Uses one encoder for all its calls, because the responder's decoder for this connection lives
  // as long. The reply's content is not checked, only that bytes arrive. A failed ASSERT leaves
  // the lambda, not the test.
  auto heartbeat = [&](uint64_t seq) {
    base::Bytes req = CtlRequestBytes(goodEnc, goodOut, "Control.Heartbeat", seq);
    goodOut.clear();
    EXPECT_FALSE(goodEnc.Encode(HeartbeatArgs{}));
    req.insert(req.end(), goodOut.begin(), goodOut.end());
    ASSERT_FALSE((*good)->Write(req));
    (*good)->SetReadDeadline(clock.Now() + base::Duration::Seconds(10));
    uint8_t buf[256];
    auto n = (*good)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_GT(*n, 0u);
  };
  heartbeat(0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const CtlBadCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // A new capture for each case, opened before dialing, so a warning from an earlier case cannot
    // satisfy this one.
    base::LogCapture logs(base::LogLevel::kWarning);
    auto bad = base::net::TCPConn::Dial((*l)->Addr(), base::Duration::Seconds(5), clock);
    ASSERT_TRUE(bad.ok());
    base::Bytes b = c.bytes();
    // The truncated request ends with the peer's half-close.
    ASSERT_FALSE((*bad)->Write(b));
    // The other cases are refused on bytes already sent. This one shows only when the input ends:
    // without the half-close the responder would wait for the three missing bytes.
    if (std::string(c.name) == "truncated request") (void)(*bad)->CloseWrite();
    (*bad)->SetReadDeadline(clock.Now() + base::Duration::Seconds(10));
    uint8_t buf[64];
    auto n = (*bad)->Read(buf, sizeof buf);
    // Nothing may be answered to an unreadable request, so the first read must already report the
    // end.
    ASSERT_FALSE(n.ok()) << "the connection was not closed";
    EXPECT_TRUE(n.error().IsEOF()) << n.error().Text();
    (*bad)->Close();
    bool found = false;
    // ControlEnded logs before the connection is closed, so once the end was seen above the
    // warning is already captured and no waiting is needed.
    for (const auto& m : logs.Messages(base::LogLevel::kWarning)) {
      if (m.find("control: closing the connection from 127.0.0.1:") == 0 &&
          m.find(c.logged) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << "no warning with \"" << c.logged << "\"";
    // Sequence 0 was used before the loop, so case i sends i + 1.
    heartbeat(i + 1);
  }
  (*good)->Close();
}

// Sends a silenced call and a normal one together, then checks that the first response to arrive
// belongs to the second.
TEST(ControlResponderSilent, AHeldBackCallLeavesTheNextAnswered) {
  ControlScript script = CtlTestScript();
  script.silent.insert("Control.Heartbeat");
  ControlResponder r(script);
  CtlHookLog hooks;
  hooks.Attach(r);
  auto l = ControlListener::Start(r, *base::net::UDPAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l.ok());
  base::Clock& clock = base::SystemClock();
  auto c = base::net::TCPConn::Dial((*l)->Addr(), base::Duration::Seconds(5), clock);
  ASSERT_TRUE(c.ok());
  base::Bytes out;
  value::Encoder enc(out);
  base::Bytes req;
  for (const auto& [method, seq] : std::vector<std::pair<std::string, uint64_t>>{
           {"Control.Heartbeat", 0}, {"Control.Status", 1}}) {
    out.clear();
    ASSERT_FALSE(enc.Encode(RPCRequest{method, seq}));
    // The argument follows its header in `out` without a clear in between, so each pair is
    // appended as one piece.
    ASSERT_FALSE(enc.Encode(HeartbeatArgs{}));
    req.insert(req.end(), out.begin(), out.end());
  }
  ASSERT_FALSE((*c)->Write(req));
  (*c)->SetReadDeadline(clock.Now() + base::Duration::Seconds(10));
  base::net::TCPConn& conn = **c;
  value::Decoder dec([&conn](uint8_t* p, size_t n) {
    // The decoder wants exactly n bytes, while a TCP read may return fewer, so this repeats until
    // the piece is full or the read fails.
    for (size_t done = 0; done < n;) {
      auto k = conn.Read(p + done, n - done);
      if (!k.ok()) return k.error();
      done += *k;
    }
    return base::Error();
  });
  RPCResponse resp;
  ASSERT_FALSE(dec.Decode(resp));
  // A response to the Heartbeat would have come first, as calls on one connection are handled in
  // order.
  EXPECT_EQ(resp.ServiceMethod, "Control.Status");
  EXPECT_EQ(resp.Seq, 1u);
  EXPECT_EQ(resp.Error, "");
  EXPECT_FALSE(dec.Discard());
  (*c)->Close();
  (*l)->Close();
  std::lock_guard g(hooks.mu);
  ASSERT_EQ(hooks.calls.size(), 2u);
  // The held-back call is still carried out and reported, only marked as unanswered.
  EXPECT_FALSE(hooks.calls[0].answered);
  EXPECT_TRUE(hooks.calls[1].answered);
}

// A memory source that gives its bytes in small pieces.
class CtlPieceSource final : public ControlByteSource {
 public:
  explicit CtlPieceSource(base::Bytes b) : b_(std::move(b)) {}
  base::Result<size_t> ReadSome(uint8_t* p, size_t n) override {
    if (pos_ == b_.size()) return base::Error::EOF_();
    // At most three bytes at a time, so prefixes and bodies are split across reads. The end is
    // reported only by the read after the last byte.
    const size_t k = std::min({n, b_.size() - pos_, size_t{3}});
    std::copy(b_.begin() + pos_, b_.begin() + pos_ + k, p);
    pos_ += k;
    return k;
  }

 private:
  base::Bytes b_;
  size_t pos_ = 0;
};

TEST(ControlMessageReader, KeepsOnlyWhatArrived) {
  // 60000 bytes declared (within the limit), 10 sent: the buffer held stays about one chunk.
  base::Bytes b = {0xfe, 0xea, 0x60};
  b.insert(b.end(), 10, 0x22);
  CtlPieceSource src(b);
  ControlMessageReader r(src, kDefaultMaxMessage);
  // The whole message is taken before its first byte is given.
  uint8_t first;
  base::Error e = r.Read(&first, 1);
  // The end came inside a message, so it must differ from the plain EOF that a peer causes by
  // closing between messages.
  EXPECT_TRUE(e.Is(base::ErrorKind::kUnexpectedEOF)) << e.Text();
  // Memory must follow the bytes received, not the 60000 declared.
  EXPECT_LE(r.Held(), 2 * ControlMessageReader::kChunk);
}

TEST(ControlMessageReader, MessagesAcrossPiecesAndTheEnd) {
  // Two messages (a one-byte prefix and a two-byte one) in 3-byte pieces, then the end.
  base::Bytes b = {0x02, 0xaa, 0xbb, 0xfe, 0x01, 0x00};
  b.insert(b.end(), 256, 0x33);
  CtlPieceSource src(b);
  ControlMessageReader r(src, kDefaultMaxMessage);
  base::Bytes got(b.size());
  // The first read takes exactly message one (02 aa bb). The second takes the other 259 bytes: the
  // prefix fe 01 00, meaning 256, and its body. Prefixes are handed on too, since the result must
  // equal the input.
  ASSERT_FALSE(r.Read(got.data(), 3));
  ASSERT_FALSE(r.Read(got.data() + 3, got.size() - 3));
  EXPECT_EQ(got, b);
  uint8_t x;
  EXPECT_TRUE(r.Read(&x, 1).IsEOF());
}

}  // namespace
}  // namespace gwcontrol
