// The RPC client against Go's own net/rpc server (tests/go/rpcsrv) over loopback TCP, and its
// reading of answers a local peer writes by hand.
#include "mpcore/rpc/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/net/tcp_conn.h"
#include "base/net/tcp_listener.h"
#include "mpcore/proxy/outbound_conn.h"
#include "mpcore/test_tools/go_control_server.h"
#include "quic/internal/wire/value_registry.h"
#include "quic/test_tools/oracle.h"
#include "quic/test_tools/temp_dir.h"

namespace corvane::rpc {
namespace {

namespace tt = quic::test_tools;

// The control records as the client test sends them (wire names are the peer's).
struct RpcTestAuthArgs {
  std::string Token;
  std::string AuthCode;
  static const value::ValueType& ValueRecord() {
    // The first argument is the name that goes on the wire, so it lacks the prefix of the C++
    // type.
    static const value::ValueType t = value::Record<RpcTestAuthArgs>(
        "AuthArgs", {VALUE_FIELD(RpcTestAuthArgs, Token), VALUE_FIELD(RpcTestAuthArgs, AuthCode)});
    return t;
  }
};
// The defaults matter to the tests: a refused call must leave Ability empty, just as it was before
// the call.
struct RpcTestAuthReply {
  int64_t Status = 0;
  std::string Ability;
  static const value::ValueType& ValueRecord() {
    static const value::ValueType t = value::Record<RpcTestAuthReply>(
        "AuthReply",
        {VALUE_FIELD(RpcTestAuthReply, Status), VALUE_FIELD(RpcTestAuthReply, Ability)});
    return t;
  }
};
// A record without fields still has a type name and is still sent as an argument, because each
// request header must be followed by one value.
struct RpcTestHeartbeatArgs {
  static const value::ValueType& ValueRecord() {
    static const value::ValueType t = value::Record<RpcTestHeartbeatArgs>("HeartbeatArgs", {});
    return t;
  }
};
struct RpcTestLookupArgs {
  std::string Host;
  static const value::ValueType& ValueRecord() {
    static const value::ValueType t =
        value::Record<RpcTestLookupArgs>("LookupArgs", {VALUE_FIELD(RpcTestLookupArgs, Host)});
    return t;
  }
};
struct RpcTestLookupReply {
  // Addresses are kept as raw bytes, so the tests compare exactly what the server sent.
  std::vector<base::Bytes> IPs;
  static const value::ValueType& ValueRecord() {
    static const value::ValueType t =
        value::Record<RpcTestLookupReply>("LookupReply", {VALUE_FIELD(RpcTestLookupReply, IPs)});
    return t;
  }
};

// Writes go to memory; reads wait until the connection is closed.
class RpcCaptureConn final : public base::net::Conn {
 public:
  base::Result<size_t> Read(uint8_t*, size_t) override {
    // Blocks so that the client's reader finds no end of stream while the probe is still sending.
    // An early EOF would make Terminate shut the client down, and the second call might never be
    // written.
    closed_.Wait();
    return base::Error::EOF_();
  }
  base::Error Write(base::ByteSpan b) override {
    std::lock_guard l(mu_);
    written_.insert(written_.end(), b.begin(), b.end());
    return {};
  }
  base::Error Close() override {
    // Opens the latch, which lets the blocked Read return EOF and the client's destructor join its
    // reader.
    closed_.Close();
    return {};
  }
  base::net::UDPAddr LocalAddr() const override { return {}; }
  base::net::UDPAddr RemoteAddr() const override { return {}; }
  // Deadlines do nothing here, so it is the connection's Close, which Client::Close calls after
  // setting the deadline, that wakes the reader.
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}
  // Returns a copy taken under the lock, so a later write cannot change what the caller is looking
  // at.
  base::Bytes Written() {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  base::Bytes written_;
  base::Latch closed_;
};

// The first call of a fresh client in a fresh process (type ids counted from 65, where the
// reference runtime starts its own): run by the test below as a child of its own.
TEST(RpcFirstBytesProbe, WritesFirstTwoHeartbeats) {
  // In an ordinary run of the test binary the variable is unset and this probe skips itself; the
  // parent test sets it to the path of the output file.
  const char* out = std::getenv("CORVANE_RPC_PROBE_OUT");
  if (!out) GTEST_SKIP() << "run by RpcClientTest.FirstRequestBytesInAFreshProcess";
  // Has to precede the first call, because the expected bytes contain type ids counted from this
  // number.
  value::SetFirstTypeId(65);
  auto capture = std::make_shared<RpcCaptureConn>();
  // The header writer owns its inner conn: a forwarding conn in front of the capture.
  struct Forward final : base::net::Conn {
    // Shared, so the test can still read the capture after the forwarding conn has been handed
    // over to DialControl.
    std::shared_ptr<RpcCaptureConn> c;
    base::Result<size_t> Read(uint8_t* p, size_t n) override { return c->Read(p, n); }
    base::Error Write(base::ByteSpan b) override { return c->Write(b); }
    base::Error Close() override { return c->Close(); }
    base::net::UDPAddr LocalAddr() const override { return {}; }
    base::net::UDPAddr RemoteAddr() const override { return {}; }
    void SetReadDeadline(base::Time) override {}
    void SetWriteDeadline(base::Time) override {}
  };
  auto fwd = std::make_unique<Forward>();
  fwd->c = capture;
  std::shared_ptr<base::net::Conn> conn = proxy::DialControl(std::move(fwd));
  {
    Client client(conn);
    client.Go("Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr);
    // GoValue writes on the calling thread before it returns, so the size at this point marks
    // exactly where the first call ends.
    const size_t first = capture->Written().size();
    client.Go("Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr);
    base::Bytes all = capture->Written();
    // Three lines of hex: the 12 bytes in front of the calls, the rest of the first call, and the
    // second call. The parent test reads them back in this order.
    std::ofstream(out) << base::HexEncode(base::ByteSpan(all).subspan(0, 12)) << "\n"
                       << base::HexEncode(base::ByteSpan(all).subspan(12, first - 12)) << "\n"
                       << base::HexEncode(base::ByteSpan(all).subspan(first)) << "\n";
  }
}

// Type ids are counted per process, so tests that ran earlier in this one could shift them. The
// test therefore starts its own binary again with only the probe selected.
TEST(RpcClientTest, FirstRequestBytesInAFreshProcess) {
  tt::TempDir dir("rpc-probe");
  const std::string out = dir.File("probe.txt");
  tt::ProcessOptions o;
  o.env = {"CORVANE_RPC_PROBE_OUT=" + out};
  tt::ProcessResult r = tt::RunProcess(
      {"/proc/self/exe", "--gtest_filter=RpcFirstBytesProbe.WritesFirstTwoHeartbeats"}, o);
  // Checked before the file is read, so a failed child shows its own output and not just a
  // mismatch of empty lines.
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  std::ifstream in(out);
  std::string header, first, second;
  std::getline(in, header);
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(header, "000501000000000000000d0a");
  // What Go's net/rpc client writes for the same two calls in a fresh process.
  EXPECT_EQ(first,
            "2fff81030101075265717565737401ff82000102010d536572766963654d6574686f64010c0001035365"
            "71010600000016ff820111436f6e74726f6c2e4865617274626561740019ff830301010d486561727462"
            "6561744172677301ff8400000003ff8400");
  // Much shorter than the first call: the encoder lives as long as the stream and has already
  // described both record types.
  EXPECT_EQ(second, "18ff820111436f6e74726f6c2e48656172746265617401010003ff8400");
}

class RpcClientGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ORACLE(tt::OracleKind::kGo);
    // A failed assertion in SetUp keeps the test body from running, so the tests can rely on a
    // built and started server.
    const std::string& err = test_tools::GoControlServer::Build();
    ASSERT_TRUE(err.empty()) << err;
    addr_ = server_.Start();
    ASSERT_FALSE(addr_.empty());
  }

  // Reports a failed dial with EXPECT and a null result, because ASSERT cannot be used in a
  // function that returns a value. Callers therefore check the pointer first.
  std::shared_ptr<Client> Connect() {
    auto tcp = base::net::TCPConn::Dial(*base::net::UDPAddr::Parse(addr_),
                                        base::Duration::Seconds(5), base::SystemClock());
    EXPECT_TRUE(tcp.ok());
    if (!tcp.ok()) return nullptr;
    std::shared_ptr<base::net::Conn> conn = proxy::DialControl(std::move(*tcp));
    return std::make_shared<Client>(conn);
  }

  test_tools::GoControlServer server_;
  std::string addr_;
};

TEST_F(RpcClientGoTest, AnswersAndErrorsOfTheScriptedMethods) {
  auto c = Connect();
  ASSERT_TRUE(c);
  RpcTestAuthReply good;
  // An error converts to true when it is set, so EXPECT_FALSE here means that the call succeeded.
  EXPECT_FALSE(c->Call("Control.Auth", RpcTestAuthArgs{"tok", ""}, &good));
  EXPECT_EQ(good.Status, 1);
  EXPECT_EQ(good.Ability, "Bonding AuthCode");
  RpcTestAuthReply refused;
  base::Error e = c->Call("Control.Auth", RpcTestAuthArgs{"wrong", ""}, &refused);
  EXPECT_EQ(e.Text(), "auth failed: token refused");
  // An answer with an error has its body discarded, so the reply record is never written.
  EXPECT_EQ(refused.Ability, "");

  RpcTestLookupReply ips;
  ASSERT_FALSE(c->Call("Control.LookupIP", RpcTestLookupArgs{"v4.test"}, &ips));
  // Fatal on a mismatch, since the next lines index both elements.
  ASSERT_EQ(ips.IPs.size(), 2u);
  // The IPv4 answer arrives in the 16-byte mapped form, with ffff in front of the four address
  // bytes.
  EXPECT_EQ(base::HexEncode(ips.IPs[0]), "00000000000000000000ffffc0000201");
  EXPECT_EQ(base::HexEncode(ips.IPs[1]), "20010db8000000000000000000000001");

  // Error answers carry a body of their own, which is read and dropped: the next call works.
  e = c->Call("Control.Nope", RpcTestHeartbeatArgs{}, nullptr);
  EXPECT_EQ(e.Text(), "rpc: can't find method Control.Nope");
  e = c->Call("Control.Status", RpcTestHeartbeatArgs{}, nullptr);
  EXPECT_EQ(e.Text(), "status: busy");
  EXPECT_FALSE(c->Call("Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr));
  // A reply record the answer does not fit fails that call as a body error.
  RpcTestLookupReply wrong;
  // This has to stay the last call on the client: a body that fails to decode also ends ReadLoop,
  // and later calls would be refused. Only the prefix is compared, as the rest is the decoder's
  // own text.
  e = c->Call("Control.Auth", RpcTestAuthArgs{"tok", ""}, &wrong);
  EXPECT_EQ(e.Text().rfind("reading body ", 0), 0u) << e.Text();
}

TEST_F(RpcClientGoTest, ServerClosingMidAnswerEndsEveryCall) {
  auto c = Connect();
  ASSERT_TRUE(c);
  RpcTestLookupReply waiting, cut;
  auto pending = c->Go("Control.LookupIP", RpcTestLookupArgs{"silent.test"}, &waiting);
  // Makes sure the server holds the first call before the second one makes it cut the connection;
  // otherwise the first might fail on its write instead.
  ASSERT_TRUE(server_.WaitForPrefix("call Control.LookupIP host=silent.test"));
  base::Error e = c->Call("Control.LookupIP", RpcTestLookupArgs{"cut.test"}, &cut);
  // The header of this answer arrived and its body did not, so the call fails in ReadLoop with the
  // body prefix. The waiting call gets the bare error from Terminate.
  EXPECT_EQ(e.Text(), "reading body unexpected EOF");
  EXPECT_EQ(pending->Wait().Text(), "unexpected EOF");
  // Needs no further waiting: Terminate sets shutdown_ before it finishes any call, so once Wait
  // has returned a new call is sure to be refused.
  EXPECT_EQ(c->Call("Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr).Text(),
            "connection is shut down");
}

TEST_F(RpcClientGoTest, GarbageAnswerFailsPendingCallsWithTheDecoderError) {
  auto c = Connect();
  ASSERT_TRUE(c);
  RpcTestLookupReply waiting, junk;
  auto pending = c->Go("Control.LookupIP", RpcTestLookupArgs{"silent.test"}, &waiting);
  ASSERT_TRUE(server_.WaitForPrefix("call Control.LookupIP host=silent.test"));
  auto bad = c->Go("Control.LookupIP", RpcTestLookupArgs{"garbage.test"}, &junk);
  base::Error e1 = bad->Wait(), e2 = pending->Wait();
  // There is no "reading body" prefix because the header itself failed to decode. ReadLoop then
  // had no call to match, and Terminate gave both calls the same error.
  EXPECT_EQ(e1.Text().rfind("value: ", 0), 0u) << e1.Text();
  EXPECT_EQ(e2.Text(), e1.Text());
  EXPECT_EQ(c->Call("Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr).Text(),
            "connection is shut down");
}

TEST_F(RpcClientGoTest, WaitedCallsTimeOutAndLateAnswersLandNowhere) {
  auto c = Connect();
  ASSERT_TRUE(c);
  base::ManualClock clock;
  RpcTestAuthReply reply;
  reply.Ability = "untouched";
  base::Error got;
  // CallWithTimeout blocks its caller, so it runs on a thread of its own while the test moves the
  // clock.
  std::thread waiter([&] {
    got = CallWithTimeout(c, "Control.Auth", RpcTestAuthArgs{"silent", ""}, &reply,
                          base::Duration::Seconds(5), "auth timeout", clock);
  });
  ASSERT_TRUE(server_.WaitForPrefix("call Control.Auth token_ok=false"));
  while (clock.Pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The clock moves only once the waiter is pending on it; otherwise the deadline would be counted
  // from the advanced time. The steps of 4999 ms and 1 ms add up to exactly the 5 s wait.
  clock.Advance(base::Duration::Milliseconds(4999));
  clock.Advance(base::Duration::Milliseconds(1));
  // The join comes before got and reply are read, as the waiter thread writes got.
  waiter.join();
  EXPECT_EQ(got.Text(), "auth timeout");
  EXPECT_EQ(reply.Ability, "untouched");

  // On time, the reply is copied back.
  RpcTestLookupReply ips;
  // Uses the same client while the silent call is still pending, which shows that a timeout gives
  // up the wait and not the connection.
  EXPECT_FALSE(CallWithTimeout(c, "Control.LookupIP", RpcTestLookupArgs{"v4.test"}, &ips,
                               base::Duration::Seconds(5), "lookup timeout", base::SystemClock()));
  EXPECT_EQ(ips.IPs.size(), 2u);
  EXPECT_FALSE(CallWithTimeout(c, "Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr,
                               base::Duration::Seconds(5), "timeout", base::SystemClock()));
  // The silent call's task ends with the client; nothing waits on it.
  c->Close();
  EXPECT_EQ(c->Close().Text(), "connection is shut down");
}

// A hand-written peer: answers out of order, to a sequence number nobody waits for, and a
// length beyond the limit.
class RpcClientLocalPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which the dial below takes from the listener.
    auto l = base::net::TCPListener::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"),
                                            base::SystemClock());
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    auto tcp = base::net::TCPConn::Dial(listener_->Addr(), base::Duration::Seconds(5),
                                        base::SystemClock());
    ASSERT_TRUE(tcp.ok());
    // Dialling first and accepting afterwards works on one thread, because the system completes
    // the handshake while the connection is queued.
    auto peer = listener_->Accept();
    ASSERT_TRUE(peer.ok());
    peer_ = std::move(*peer);
    client_ = std::make_shared<Client>(std::shared_ptr<base::net::Conn>(std::move(*tcp)));
  }
  // Writes header and body together, as a server would. The one encoder is kept between answers
  // because the client decodes the whole stream with one decoder; only the buffer is cleared.
  void Answer(const Response& r, const auto& body) {
    ASSERT_FALSE(enc_.Encode(r));
    ASSERT_FALSE(enc_.Encode(body));
    ASSERT_FALSE(peer_->Write(out_));
    out_.clear();
  }

  std::unique_ptr<base::net::TCPListener> listener_;
  std::unique_ptr<base::net::TCPConn> peer_;
  std::shared_ptr<Client> client_;
  // Declared before enc_, which is constructed on this buffer.
  base::Bytes out_;
  value::Encoder enc_{out_};
};

TEST_F(RpcClientLocalPeerTest, AnswersMatchBySequenceAndStrayOnesAreDropped) {
  RpcTestAuthReply a, b;
  // A new client numbers its calls from 0, so this call is 0 and the next is 1, the numbers used
  // in the answers below.
  auto c0 = client_->Go("Control.Auth", RpcTestAuthArgs{"x", ""}, &a);
  auto c1 = client_->Go("Control.Auth", RpcTestAuthArgs{"y", ""}, &b);
  // A stray answer with a body of another type, then the two out of order.
  Answer(Response{"Control.Other", 9, ""}, RpcTestLookupReply{{{1, 2, 3, 4}}});
  Answer(Response{"Control.Auth", 1, ""}, RpcTestAuthReply{2, "second"});
  Answer(Response{"Control.Auth", 0, ""}, RpcTestAuthReply{1, "first"});
  // A call is finished only after its body has been decoded, so a and b may be read once both
  // waits have returned.
  EXPECT_FALSE(c0->Wait());
  EXPECT_FALSE(c1->Wait());
  EXPECT_EQ(a.Ability, "first");
  EXPECT_EQ(b.Ability, "second");
}

TEST_F(RpcClientLocalPeerTest, OversizedMessageEndsTheClientWithoutHoldingIt) {
  RpcTestAuthReply a;
  auto c0 = client_->Go("Control.Auth", RpcTestAuthArgs{"x", ""}, &a);
  // A declared length of 2^32 bytes.
  ASSERT_FALSE(peer_->Write(base::Bytes{0xfb, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // 0xfb is -5, so five length bytes follow: 01 00 00 00 00 is 2^32, above the default limit of
  // 2^20. NextMessage refuses it before growing its buffer, and Terminate passes the text on
  // unchanged.
  EXPECT_EQ(c0->Wait().Text(), "message of 4294967296 bytes exceeds the limit of 1048576");
}

TEST_F(RpcClientLocalPeerTest, PeerEndingTheStreamGivesUnexpectedEOF) {
  auto c0 = client_->Go("Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr);
  // Ends the stream cleanly (a close with the request unread would reset it instead).
  ASSERT_FALSE(peer_->CloseWrite());
  // The stream ended between messages, which the source reports as a plain EOF. Terminate turns
  // that into an unexpected one because the client had not been closed.
  EXPECT_EQ(c0->Wait().Text(), "unexpected EOF");
  EXPECT_EQ(client_->Call("Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr).Text(),
            "connection is shut down");
}

TEST_F(RpcClientLocalPeerTest, CloseFailsCallsInFlightAsShutDown) {
  auto c0 = client_->Go("Control.Heartbeat", RpcTestHeartbeatArgs{}, nullptr);
  EXPECT_FALSE(client_->Close());
  // Whatever error wakes the reader, Terminate replaces it with the shutdown text, since closing_
  // was set first.
  EXPECT_EQ(c0->Wait().Text(), "connection is shut down");
}

}  // namespace
}  // namespace corvane::rpc
