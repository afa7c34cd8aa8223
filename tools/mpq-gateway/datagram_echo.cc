/*
 * Serves the datagram flows of one session and can also inject frames with flow IDs of its own
 * choosing. ServeDatagramFlows accepts flows until that fails and gives each its own EchoFlow
 * thread, then joins them all. RunFlowIDFault waits for the handshake and queues one-byte frames
 * directly on the session.
 */
#include "tools/mpq-gateway/datagram_echo.h"

#include <thread>
#include <vector>

#include "base/clock.h"
#include "quic/datagram_flows_map.h"
#include "tools/mpq-client/datagram_message.h"

namespace mpq {

namespace {

void EchoFlow(std::shared_ptr<quic::DatagramFlow> f) {
  std::vector<uint8_t> buf(quic::kMaxDatagramMessageSize);
  for (;;) {
    quic::IOResult r = f->Read(buf);
    if (r.err) break;
    std::span<uint8_t> m(buf.data(), r.n);
    // The stamp is written into the read buffer itself, so it must come before the write.
    StampDatagramEcho(m);
    if (f->Write(m).err) break;
  }
  (void)f->Close();
}

}  // namespace

void ServeDatagramFlows(std::shared_ptr<quic::Session> s) {
  std::vector<std::thread> flows;
  for (;;) {
    auto f = s->AcceptDatagramFlow();
    if (!f.ok()) break;
    flows.emplace_back(EchoFlow, *f);
  }
  for (auto& t : flows) t.join();
}

bool IsFlowIDFault(const std::string& mode) { return mode == "rising" || mode == "high"; }

void RunFlowIDFault(std::shared_ptr<quic::Session> s, const std::string& mode) {
  if (s->WaitUntilHandshakeComplete()) return;
  constexpr quic::protocol::DatagramFlowID kLast = quic::kDatagramFlowIDLimit - 2;
  // "high" starts at the last ID and so ends after one queued frame.
  quic::protocol::DatagramFlowID id = mode == "high" ? kLast : 2;
  while (!s->Context()->IsDone()) {
    auto f = std::make_shared<quic::wire::DatagramFlowFrame>();
    f->FlowID = id;
    f->SeqNum = 1;
    f->DataLenPresent = true;
    f->Data = base::Bytes{'x'};
    if (s->QueueDatagramFrame(std::move(f))) {
      // Full queue: let the loop drain it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (id == kLast) break;
    id += 2;
  }
}

}  // namespace mpq
