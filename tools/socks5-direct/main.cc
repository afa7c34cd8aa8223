// socks5-direct: the SOCKS5 server with a handler that dials every target from this machine.
// A test and benchmark tool: it runs until SIGINT or SIGTERM.
//
//   socks5-direct --listen 127.0.0.1:PORT [--user U --pass P] [--log LEVEL]
//                 [--relay-idle SECONDS] [--udp-idle SECONDS]
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/flag_set.h"
#include "base/logger.h"
#include "mpcore/socks5/direct_handler.h"
#include "mpcore/socks5/server.h"

namespace {

// The reason first, so a mistyped option does not read like a request for the usage.
int Usage(const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "socks5-direct: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: socks5-direct --listen HOST:PORT [--user U --pass P] [--log LEVEL]\n"
               "                     [--relay-idle SECONDS] [--udp-idle SECONDS]\n");
  return 2;
}

// The index of the matching name is cast straight to LogLevel, so the table must keep the enum's
// order: "info" is entry 4 and becomes value 4. Matching is exact and case-sensitive, and out
// stays untouched when nothing matches.
bool ParseLevel(const std::string& s, base::LogLevel& out) {
  static const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i < 7; ++i) {
    if (s == names[i]) {
      out = static_cast<base::LogLevel>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, user, pass, levelText;
  int relayIdle = 0, udpIdle = 0;
  base::FlagSet flags("socks5-direct");
  flags.String("listen", &listen, "", "address to listen on, HOST:PORT");
  flags.String("user", &user, "", "user name clients must give, with -pass");
  flags.String("pass", &pass, "", "password for -user");
  flags.String("log", &levelText, "info",
               "log level: panic, fatal, error, warning, info, debug or trace");
  flags.Int("relay-idle", &relayIdle, 0, "seconds a relayed connection may stay idle");
  flags.Int("udp-idle", &udpIdle, 0, "seconds a UDP association may stay idle");
  const std::vector<std::string> args(argv + 1, argv + argc);
  base::LogLevel level = base::LogLevel::kInfo;
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      // Asking for help exits with 2, the same as a bad option, and the text goes to stderr.
      return Usage();
    case base::FlagSet::Outcome::kError:
      return Usage(flags.ErrorText());
  }
  if (!flags.Args().empty()) return Usage("unexpected argument " + flags.Args().front());
  if (!ParseLevel(levelText, level)) return Usage("unknown log level " + levelText);
  if (listen.empty()) return Usage("--listen is required");
  if (flags.IsSet("pass") && !flags.IsSet("user")) {
    return Usage("--pass without --user would run with no login");
  }
  // The variable also holds 0 when the option is absent, so IsSet separates "--relay-idle 0",
  // which is refused, from no option, which leaves the default inside ServerOptions in force.
  if (relayIdle <= 0 && flags.IsSet("relay-idle")) return Usage("--relay-idle must be positive");
  if (udpIdle <= 0 && flags.IsSet("udp-idle")) return Usage("--udp-idle must be positive");
  // The option's presence decides, not its text, so an empty user name still fills auth below.
  const bool hasUser = flags.IsSet("user");
  corvane::socks5::ServerOptions opt;
  if (flags.IsSet("relay-idle")) opt.pipe.idle = base::Duration::Seconds(relayIdle);
  if (flags.IsSet("udp-idle")) opt.udpIdle = base::Duration::Seconds(udpIdle);
  base::ProcessLogger().SetLevel(level);
  // Two descriptors per relayed connection, plus their wake-ups.
  rlimit rl;
  // A process may raise its soft limit up to the hard one without privileges. A failure here is
  // ignored and the server runs with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  // Blocking must come before the server is created: threads inherit the mask of the thread that
  // starts them, and an unblocked one would take the signal's default action and end the process
  // before sigwait sees it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<corvane::socks5::Auth> auth;
  if (hasUser) auth = corvane::socks5::Auth{user, pass};
  auto handler = std::make_shared<corvane::socks5::DirectHandler>(base::SystemClock());
  auto server = corvane::socks5::Server::New(ctx, listen, auth, handler, opt);
  // A failed start exits with 1, which scripts can tell from the 2 of bad usage.
  if (!server.ok()) {
    std::fprintf(stderr, "socks5-direct: listen %s: %s\n", listen.c_str(),
                 server.error().Text().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*server)->Addr().String().c_str());
  // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for this
  // line would not see it while the server runs.
  std::fflush(stdout);
  int sig = 0;
  // The main thread sleeps here until a signal is pending, including one that arrived during
  // start-up.
  sigwait(&set, &sig);
  ctx->Cancel();
  return 0;
}
