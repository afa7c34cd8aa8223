// Peer DATAGRAM_FLOW frames, from the wire codec or built from the input's fields, into a
// client's flows map and its flows, with clean-ups and reads in between; runs of many small
// pieces of one message too. Whatever arrives, the peer never holds more flows than the
// limit, a map error ends the session as the receive path does, every message read is whole
// and within the size the wire allows, no message holds more pieces than a real sender uses,
// the session's receive budget is never passed and is all given back when the flows go.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "quic/datagram_fake_session.h"
#include "quic/datagram_flows_map.h"

namespace {
constexpr size_t kCap = 16;
// Small enough for an input to fill it.
constexpr size_t kFuzzSessionBudget = 512 << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ManualClock clock;
  quic::test_tools::FakeDatagramSession session;
  auto params = quic::handshake::NewConnectionParamatersManager({});
  auto budget = std::make_shared<quic::DatagramReceiveBudget>(kFuzzSessionBudget);
  auto mapOwner = std::make_unique<quic::DatagramFlowsMap>(
      quic::DatagramFlowsMap::Options{.maxPeerFlows = kCap}, *params, clock,
      [&](quic::protocol::DatagramFlowID id) {
        quic::DatagramFlowImpl::Options o;
        o.sessionBudget = budget;
        o.enableEnhancedDatagram = id % 4 == 0;
        return std::make_shared<quic::DatagramFlowImpl>(session, id, clock, o);
      });
  quic::DatagramFlowsMap& map = *mapOwner;
  // Runs when the input ends, however it ends.
  struct Checks {
    std::unique_ptr<quic::DatagramFlowsMap>& map;
    std::shared_ptr<quic::DatagramReceiveBudget>& budget;
    ~Checks() {
      map.reset();
      if (budget->Used() != 0) std::abort();
    }
  } checks{mapOwner, budget};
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
    switch (*op % 5) {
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
      case 3: {  // a run of small pieces of one message: flow, number, count, length, stride
        const uint8_t* p = take(5);
        if (p == nullptr) return 0;
        auto flow = map.GetOrOpenDatagramFlow(2 + 2 * (p[0] % 8));
        if (!flow.ok() || !*flow) continue;
        const size_t count = 1 + p[2] * 4u, len = 1 + p[3] % 64, stride = len + p[4] % 4;
        for (size_t k = 0; k < count; ++k) {
          quic::wire::DatagramFlowFrame piece;
          piece.FlowID = (*flow)->FlowID();
          piece.SeqNum = p[1] % 8;
          piece.FragOffset = 1 + k * stride;
          piece.FragPresent = true;
          piece.DataLenPresent = true;
          piece.Data.assign(len, p[1]);
          (void)(*flow)->AddDatagramFlowFrame(std::move(piece), clock.Now(), 0);
        }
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
    if (*flow) (void)(*flow)->AddDatagramFlowFrame(std::move(f), clock.Now(), 0);
    if (budget->Used() > budget->Limit()) std::abort();
    (void)map.Iterate([&](quic::DatagramFlowImpl& fl) -> std::pair<bool, base::Error> {
      const auto st = fl.SorterStats();
      if (fl.HeldPieces() > st.reassemblies * quic::kMaxDatagramPieces) std::abort();
      return {true, {}};
    });
  }
  return 0;
}
