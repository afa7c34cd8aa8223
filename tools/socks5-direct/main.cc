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

#include "base/context.h"
#include "base/logger.h"
#include "mpcore/socks5/direct_handler.h"
#include "mpcore/socks5/server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: socks5-direct --listen HOST:PORT [--user U --pass P] [--log LEVEL]\n"
               "                     [--relay-idle SECONDS] [--udp-idle SECONDS]\n");
  return 2;
}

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
  std::string listen, user, pass;
  bool hasUser = false;
  corvane::socks5::ServerOptions opt;
  base::LogLevel level = base::LogLevel::kInfo;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--listen") {
      listen = v;
    } else if (a == "--user") {
      user = v;
      hasUser = true;
    } else if (a == "--pass") {
      pass = v;
    } else if (a == "--log") {
      if (!ParseLevel(v, level)) return Usage();
    } else if (a == "--relay-idle") {
      opt.pipe.idle = base::Duration::Seconds(std::atoi(v.c_str()));
    } else if (a == "--udp-idle") {
      opt.udpIdle = base::Duration::Seconds(std::atoi(v.c_str()));
    } else {
      return Usage();
    }
  }
  if (listen.empty()) return Usage();
  base::ProcessLogger().SetLevel(level);
  // Two descriptors per relayed connection, plus their wake-ups.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<corvane::socks5::Auth> auth;
  if (hasUser) auth = corvane::socks5::Auth{user, pass};
  auto handler = std::make_shared<corvane::socks5::DirectHandler>(base::SystemClock());
  auto server = corvane::socks5::Server::New(ctx, listen, auth, handler, opt);
  if (!server.ok()) {
    std::fprintf(stderr, "socks5-direct: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*server)->Addr().String().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  ctx->Cancel();
  return 0;
}
