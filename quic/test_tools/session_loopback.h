// A gateway of the library's server side on a loopback port, with the test PKI, and the TLS
// settings a client needs to dial it. For tests that run both ends in one process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/internal/crypto/cert_chain.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/internal/crypto/x509_util.h"
#include "quic/server.h"
#include "quic/test_tools/reference_process.h"

namespace quic::testing {

// Check server before use: when a step up to Listen fails, the constructor records a test failure
// and returns early, leaving server and tls null and addr empty.
struct SessionLoopback {
  std::unique_ptr<Server> server;
  std::shared_ptr<crypto::TLSConfig> tls;
  std::string addr;

  explicit SessionLoopback(std::function<void(const ServerConnection&)> onSession,
                           std::vector<protocol::VersionNumber> versions = protocol::VersionTable,
                           base::Duration idle = {}) {
    const std::string dir = crypto::testing::TestPki::Dir();
    auto chain = crypto::testing::ReadFile(dir + "/leaf_ec.pem");
    auto inter = crypto::testing::ReadFile(dir + "/int.pem");
    // The leaf must come first and the intermediate after it, the order in which TLS presents a
    // chain.
    chain.insert(chain.end(), inter.begin(), inter.end());
    auto certs = crypto::NewStaticCertChain(chain, crypto::testing::ReadFile(dir + "/leaf_ec.key"));
    EXPECT_TRUE(certs.ok()) << "test PKI in " << dir << ": " << certs.error().Text();
    if (!certs.ok()) return;
    auto scfg = handshake::NewServerConfig(*certs);
    EXPECT_TRUE(scfg.ok());
    if (!scfg.ok()) return;
    ServerOptions o;
    // Port 0 lets the system pick a free port, so parallel tests do not collide; the real one is
    // read back into addr once Listen has succeeded.
    o.listen = {{base::net::IP::V4(127, 0, 0, 1), 0, ""}};
    o.scfg = *scfg;
    o.config = PopulateClientConfig(nullptr);
    o.onSession = std::move(onSession);
    o.versions = std::move(versions);
    o.idle = idle;
    auto s = Server::Listen(std::move(o));
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return;
    server = std::move(*s);
    addr = server->Addrs()[0].String();
    tls = std::make_shared<crypto::TLSConfig>();
    // Set by hand because addr holds only an IP address and port, not a host name.
    tls->ServerName = "gw.test";
    // The client is given the root alone; the intermediate has to reach it through the server's
    // chain.
    auto roots = crypto::ParseCertificates(crypto::testing::ReadFile(dir + "/ca.pem"));
    EXPECT_TRUE(roots.ok());
    tls->RootCAs = *roots;
  }
};

}  // namespace quic::testing
