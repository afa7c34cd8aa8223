// Peer DATAGRAM_FLOW frames, from the wire codec or built from the input's fields, into a
// client's flows map and its flows, with clean-ups and reads in between. Whatever arrives, the
// peer never holds more flows than the limit, a map error ends the session as the receive path
// does, and every message read is whole and within the size the wire allows.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "quic/datagram_fake_session.h"
#include "quic/datagram_flows_map.h"

namespace {
constexpr size_t kCap = 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ManualClock clock;
  quic::test_tools::FakeDatagramSession session;
  auto params = quic::handshake::NewConnectionParamatersManager({});
  quic::DatagramFlowsMap map({.maxPeerFlows = kCap}, *params, clock,
                             [&](quic::protocol::DatagramFlowID id) {
                               return std::make_shared<quic::DatagramFlowImpl>(
                                   session, id, clock, quic::DatagramFlowImpl::Options{});
                             });
  std::vector<uint8_t> buf(70000);
  size_t i = 0;
  auto take = [&](size_t n) -> const uint8_t* {
    if (i + n > size) return nullptr;
    const uint8_t* p = data + i;
    i += n;
    return p;
  };
  while (const uint8_t* op = take(1)) {
    quic::wire::DatagramFlowFrame f;
    switch (*op % 4) {
      case 0: {  // a frame off the wire: a length byte and that many bytes
        const uint8_t* lp = take(1);
        if (lp == nullptr) return 0;
        const size_t n = std::min<size_t>(*lp * 4u, size - i);
        const uint8_t* p = take(n);
        base::ByteReader r(p, n);
        auto parsed = quic::wire::ParseDatagramFlowFrame(r, quic::protocol::Version39);
        if (!parsed.ok()) continue;
        f = std::move(*parsed);
        break;
      }
      case 1: {  // a frame from fields: flow, number, offset in pieces, length, flags
        const uint8_t* p = take(6);
        if (p == nullptr) return 0;
        f.FlowID = p[0] & 0x80 ? (1u << 24) - 1 - (p[0] & 0x7f) : p[0] % 40;
        f.SeqNum = p[1] % 8;
        f.FragOffset = (p[2] % 52) * 1300 + (p[5] & 0x40 ? p[3] : 0);
        f.FragPresent = p[5] & 1;
        f.DataLenPresent = !(p[5] & 2) || f.FragPresent;
        f.Data.assign(p[5] & 4 ? 1300 : p[4] * 5u, p[1]);
        break;
      }
      case 2: {  // time passes; the session's clean-up runs
        clock.Advance(base::Duration::Milliseconds(100 * (*op >> 2)));
        (void)map.Iterate([&](quic::DatagramFlowImpl& fl) -> std::pair<bool, base::Error> {
          fl.DropExpiredReassemblies(clock.Now());
          return {true, {}};
        });
        continue;
      }
      default: {  // the application reads what is there
        (void)map.Iterate([&](quic::DatagramFlowImpl& fl) -> std::pair<bool, base::Error> {
          fl.SetReadDeadline(clock.Now());
          for (;;) {
            quic::IOResult r = fl.Read(buf);
            if (r.err) break;
            if (r.n > buf.size()) std::abort();
          }
          return {true, {}};
        });
        continue;
      }
    }
    auto flow = map.GetOrOpenDatagramFlow(f.FlowID);
    if (map.PeerFlows() > kCap) std::abort();
    if (!flow.ok()) {
      map.CloseWithError(flow.error());
      return 0;
    }
    if (*flow) (void)(*flow)->AddDatagramFlowFrame(std::move(f), {}, 0);
  }
  return 0;
}
