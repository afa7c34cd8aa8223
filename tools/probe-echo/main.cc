// probe-echo: a probe server for tests. Each listening socket answers a request with the
// sender's "ip:port", a TAB and the request verbatim (the request is already a complete
// encoded stream, so the echo carries the fields unchanged), with scripted faults:
//
//   probe-echo -listen 127.0.0.1:19100 [-listen ...] [-delay 127.0.0.1:19101=40ms]
//              [-drop-every N] [-dup] [-reply-from 127.0.0.1:19150] [-oversize-every N]
//              [-bad-every N] [-delay-from 10.0.0.1=150ms] [-duration 10s] [-count N]
//
// Only the addresses given are bound (loopback, or a namespace the test made). It prints
// "LISTEN <addr>" per socket, then one line per datagram ("RECV from to n", "SEND ...",
// "DROP ..."), and ends by itself after -duration or -count requests.
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/flag_set.h"
#include "base/net/udp_socket.h"
#include "base/parse_duration.h"

namespace {

// One "key=duration" pair from the command line. The key in listen is a socket's own address for
// -delay entries and a bare sender IP for -delay-from entries; both are compared as text.
struct EchoDelay {
  std::string listen;
  base::Duration delay;
};

struct EchoOptions {
  std::vector<std::string> listen;
  std::vector<EchoDelay> delays;
  std::vector<EchoDelay> source_delays;  // by the sender's IP; before the socket's own
  // For these three fault counters 0 turns the fault off, and N hits the requests whose per-socket
  // number divides by N: with 3 that is the 3rd, 6th and 9th, with 1 it is every request.
  int64_t drop_every = 0;
  int64_t oversize_every = 0;
  int64_t bad_every = 0;
  bool dup = false;
  std::string reply_from;
  base::Duration duration = base::Duration::Seconds(10);
  int64_t count = 0;
};

// Held for a whole line, because the receive threads and the delayed-answer threads all print. The
// flush lets a test reading through a pipe see a line as soon as it is written.
std::mutex echo_out_mu;
void EchoPrint(const std::string& line) {
  std::lock_guard<std::mutex> l(echo_out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  EchoOptions o;
  base::FlagSet flags("probe-echo");
  flags.Func("listen", "address to answer on (repeatable)", [&](std::string_view v) {
    o.listen.emplace_back(v);
    return std::string();
  });
  flags.Func("delay", "listen=duration: answer that socket's requests late",
             [&](std::string_view v) {
               size_t eq = v.find('=');
               if (eq == std::string_view::npos) return std::string("want listen=duration");
               auto d = base::ParseDuration(v.substr(eq + 1));
               if (!d.ok()) return d.error().Text();
               o.delays.push_back({std::string(v.substr(0, eq)), *d});
               return std::string();
             });
  flags.Func("delay-from", "ip=duration: answer that sender's requests late",
             [&](std::string_view v) {
               size_t eq = v.find('=');
               if (eq == std::string_view::npos) return std::string("want ip=duration");
               auto d = base::ParseDuration(v.substr(eq + 1));
               if (!d.ok()) return d.error().Text();
               o.source_delays.push_back({std::string(v.substr(0, eq)), *d});
               return std::string();
             });
  flags.Int("drop-every", &o.drop_every, int64_t{0}, "drop every Nth request (per socket)");
  flags.Int("oversize-every", &o.oversize_every, int64_t{0},
            "pad every Nth answer to more than 1024 bytes");
  flags.Int("bad-every", &o.bad_every, int64_t{0}, "answer every Nth request without a TAB");
  flags.Bool("dup", &o.dup, false, "answer every request twice");
  flags.String("reply-from", &o.reply_from, "", "answer from this address instead");
  flags.Duration("duration", &o.duration, base::Duration::Seconds(10), "end after this long");
  flags.Int("count", &o.count, int64_t{0}, "end after this many requests (0: no limit)");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Exit status 2 stands for a bad command line or address, 1 for an address that cannot be bound.
  if (flags.Parse(args) != base::FlagSet::Outcome::kOk || o.listen.empty()) {
    std::fprintf(stderr, "%s\n%s", flags.ErrorText().c_str(), flags.Usage().c_str());
    return 2;
  }
  base::Clock& clock = base::SystemClock();
  // Owns the sockets while the threads below use raw pointers to them, so it has to be declared
  // before the threads and outlive their join.
  std::vector<std::unique_ptr<base::net::UDPSocket>> socks;
  for (const std::string& l : o.listen) {
    auto addr = base::net::UDPAddr::Parse(l);
    if (!addr.ok()) {
      std::fprintf(stderr, "probe-echo: %s: %s\n", l.c_str(), addr.error().Text().c_str());
      return 2;
    }
    auto s = base::net::UDPSocket::Listen(*addr, clock);
    if (!s.ok()) {
      std::fprintf(stderr, "probe-echo: listen %s: %s\n", l.c_str(), s.error().Text().c_str());
      return 1;
    }
    EchoPrint("LISTEN " + (*s)->LocalAddr().String());
    socks.push_back(std::move(*s));
  }
  // When set, this one socket sends the answers for all listening sockets, so a client sees a
  // reply from an address it did not ask. It is never read from.
  std::unique_ptr<base::net::UDPSocket> from_sock;
  if (!o.reply_from.empty()) {
    auto addr = base::net::UDPAddr::Parse(o.reply_from);
    if (!addr.ok()) return 2;
    auto s = base::net::UDPSocket::Listen(*addr, clock);
    if (!s.ok()) return 1;
    from_sock = std::move(*s);
  }
  // Counts requests over all sockets, unlike n in the loop below, which belongs to one socket and
  // drives the scripted faults.
  std::atomic<int64_t> total{0};
  std::atomic<bool> done{false};
  // Fixed once, after all sockets are bound, so the threads share a single end time.
  const base::Time end = clock.Now() + o.duration;
  std::vector<std::thread> threads;
  for (auto& sp : socks) {
    base::net::UDPSocket* s = sp.get();
    base::Duration delay;
    for (const EchoDelay& d : o.delays) {
      // Compares with the address the socket reports after binding, so the -delay key must be
      // written in exactly that form. If several entries match, the last one wins.
      if (d.listen == s->LocalAddr().String()) delay = d.delay;
    }
    // s and delay are captured by value because they change with the next round of the outer loop;
    // the rest is shared by reference and lives until the join at the end of main.
    threads.emplace_back([&, s, delay] {
      int64_t n = 0;
      std::vector<std::thread> late;
      while (!done.load()) {
        // Wakes at least every 100 ms so that a thread with no traffic notices done set by another
        // socket's thread, and never waits past the end time.
        s->SetReadDeadline(std::min(end, clock.Now() + base::Duration::Milliseconds(100)));
        uint8_t buf[2048];
        base::net::UDPAddr src;
        auto got = s->RecvFrom(buf, sizeof buf, src);
        // A timeout and any other receive error are handled alike: try again until the end time
        // has passed.
        if (!got.ok()) {
          if (clock.Now() >= end) break;
          continue;
        }
        ++n;
        const std::string me = s->LocalAddr().String();
        EchoPrint("RECV " + src.String() + " " + me + " " + std::to_string(*got));
        const int64_t t = ++total;
        // Dropped requests count too. The request that reaches the limit is still handled below,
        // since done is looked at when the loop comes round.
        if (o.count > 0 && t >= o.count) done.store(true);
        if (o.drop_every > 0 && n % o.drop_every == 0) {
          EchoPrint("DROP " + src.String() + " " + me);
          continue;
        }
        std::string head = src.String() + "\t";
        if (o.bad_every > 0 && n % o.bad_every == 0) head = src.String();
        std::vector<uint8_t> reply(head.begin(), head.end());
        reply.insert(reply.end(), buf, buf + *got);
        // Makes the answer exactly 1100 bytes: a shorter one is filled up with zeros, a longer one
        // is cut.
        if (o.oversize_every > 0 && n % o.oversize_every == 0) reply.resize(1100, 0);
        base::net::UDPSocket* out = from_sock ? from_sock.get() : s;
        // Copies the reply and the sender, because a delayed call runs after this iteration's
        // variables are gone.
        auto send = [out, reply, src] {
          out->SendTo(reply, src);
          EchoPrint("SEND " + out->LocalAddr().String() + " " + src.String() + " " +
                    std::to_string(reply.size()));
          return;
        };
        // The socket's delay is the default and a matching sender entry replaces it, even with a
        // shorter one: 40ms for the socket and 150ms for the sender give 150ms, not 190ms.
        base::Duration wait = delay;
        for (const EchoDelay& d : o.source_delays) {
          if (d.listen == src.ip.String()) wait = d.delay;
        }
        if (wait > base::Duration()) {
          // The wait happens on a thread of its own, so the socket goes on receiving and later
          // requests can be answered before this one.
          late.emplace_back([send, wait] {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait.Nanos()));
            send();
          });
        } else {
          send();
          if (o.dup) send();
        }
      }
      // Answers still waiting are sent before the thread ends, so the program can outlast its end
      // time by up to the longest delay.
      for (auto& l : late) l.join();
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}
