// A client session over a given connection that no peer answers, for tests that drive its
// loop or its paths by hand (a manual clock, or the system clock when none is given).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "quic/config.h"
#include "quic/session.h"

namespace quic::testing {

inline std::shared_ptr<Session> NewIdleClientSession(std::shared_ptr<Connection> conn,
                                                     base::Clock* clock) {
  SessionParams p;
  p.perspective = protocol::PerspectiveClient;
  p.connectionID = 0x1122334455667788;
  p.version = protocol::VersionTable.front();
  p.conn = std::move(conn);
  p.config = PopulateClientConfig(nullptr);
  p.clock = clock;
  p.hostname = "gw.test";
  auto tls = std::make_shared<crypto::TLSConfig>();
  tls->ServerName = "gw.test";
  p.tlsConfig = tls;
  auto s = Session::New(std::move(p));
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : nullptr;
}

}  // namespace quic::testing
