// A stream's view of a session with one path that always exists and ignores every signal:
// for tests and benchmarks that drive streams without a session.
#pragma once

#include "quic/stream.h"

namespace quic::testing {

class NullStreamSession : public StreamSession {
 public:
  protocol::ConnectionID ConnectionID() const override { return 1; }
  size_t PathCount() const override { return 1; }
  bool HasPath(protocol::PathID) const override { return true; }
  void OnHasStreamData(protocol::StreamID) override {}
  void OnData() override {}
  void OnReset(protocol::StreamID, protocol::ByteCount) override {}
};

}  // namespace quic::testing
