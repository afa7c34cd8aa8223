// socks5-udp: sends one datagram through a SOCKS5 server's UDP relay with the project's client
// and prints the reply with the source the relay names: "hi from 127.0.0.1:9999".
//
//   socks5-udp --server HOST:PORT --to IP:PORT --msg TEXT [--user U --pass P] [--wait MS]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/flag_set.h"
#include "mpcore/socks5/client.h"

int main(int argc, char** argv) {
  std::string server, to, msg, user, pass;
  int waitMs = 2000;
  base::FlagSet flags("socks5-udp");
  flags.String("server", &server, "", "the SOCKS5 server, HOST:PORT");
  flags.String("to", &to, "", "where the datagram goes, IP:PORT");
  flags.String("msg", &msg, "", "the datagram's text");
  flags.String("user", &user, "", "user name, with -pass");
  flags.String("pass", &pass, "", "password for -user");
  flags.Int("wait", &waitMs, 2000, "milliseconds to wait for the reply");
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool parsed = flags.Parse(args) == base::FlagSet::Outcome::kOk && flags.Args().empty();
  auto target = base::net::UDPAddr::Parse(to);
  if (!parsed || server.empty() || !target.ok()) {
    std::fprintf(stderr,
                 "usage: socks5-udp --server HOST:PORT --to IP:PORT --msg TEXT "
                 "[--user U --pass P] [--wait MS]\n");
    return 2;
  }
  const bool hasUser = flags.IsSet("user");
  std::optional<corvane::socks5::Auth> auth;
  if (hasUser) auth = corvane::socks5::Auth{user, pass};
  auto client = corvane::socks5::NewClient(server, auth);
  // An IPv4 socket: the request then names a type-1 address, which every server takes.
  auto pc = client.ListenUDP("udp", base::net::UDPAddr{base::net::IP::V4(0, 0, 0, 0), 0, {}});
  if (!pc.ok()) {
    std::printf("error: %s\n", pc.error().Text().c_str());
    return 1;
  }
  base::Error e = (*pc)->WriteTo(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), *target);
  if (e) {
    std::printf("error: %s\n", e.Text().c_str());
    return 1;
  }
  (*pc)->SetReadDeadline(base::SystemClock().Now() + base::Duration::Milliseconds(waitMs));
  uint8_t buf[65536];
  base::net::UDPAddr from;
  auto n = (*pc)->ReadFrom(buf, sizeof buf, from);
  if (!n.ok()) {
    std::printf("error: %s\n", n.error().Text().c_str());
    return 1;
  }
  std::printf("%s from %s\n", std::string(reinterpret_cast<char*>(buf), *n).c_str(),
              from.String().c_str());
  return 0;
}
