// socks5-bench: load for a SOCKS5 server on loopback, with its own target server in-process.
// Prints one JSON object: throughput of one bulk connection, connections per second, and the
// time of N concurrent connections each moving M bytes, with the server's memory and threads
// (from /proc/PID/status) while those connections sit idle, and its peak memory. Resident
// memory leaves out what the kernel holds per thread (its stack, printed apart: the system's
// KernelStack growth shared out over the threads the server and this program added) and per
// socket. Figures only: nothing is judged here.
//
//   socks5-bench --proxy 127.0.0.1:PORT --pid PID [--bulk-mib 2048] [--conns 5000]
//                [--workers 8] [--concurrent 1000] [--each-kib 1024] [--rate-only 1]
// --conns 0 leaves the rate out; --rate-only 1 measures only the rate.
//
// Where the server dials from another network namespace than this program's, the target runs
// apart: `socks5-bench --serve IP:PORT [--serve-secs 900]` is the target alone (it prints
// "serving IP:PORT" and ends after the given time), and `--target IP:PORT` points the
// measurements at it instead of the in-process one.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/flag_set.h"
#include "base/net/resolver.h"
#include "base/net/tcp_conn.h"
#include "base/net/tcp_listener.h"

namespace {

using base::net::TCPConn;
using base::net::UDPAddr;
using Clock = std::chrono::steady_clock;

base::Clock& Clk() { return base::SystemClock(); }

bool ReadFull(base::net::Conn& c, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(p + got, n - got);
    if (!r.ok()) return false;
    got += *r;
  }
  return true;
}

// The target: reads an 8-byte count and sends that many bytes, then closes.
void Serve(std::unique_ptr<TCPConn> c) {
  uint8_t hdr[8];
  if (!ReadFull(*c, hdr, 8)) return;
  uint64_t n = 0;
  std::memcpy(&n, hdr, 8);
  static const std::vector<uint8_t> chunk(65536, 'x');
  while (n > 0) {
    const size_t k = n < chunk.size() ? n : chunk.size();
    if (c->Write(base::ByteSpan(chunk.data(), k))) return;
    n -= k;
  }
  c->CloseWrite();
  uint8_t b[16];
  while (c->Read(b, sizeof b).ok()) {
  }
}

struct Target {
  explicit Target(const UDPAddr& at = UDPAddr{base::net::IP::V4(127, 0, 0, 1), 0, {}}) {
    ln = std::move(base::net::TCPListener::Listen(at, Clk()).value());
    acceptor = std::thread([this] {
      for (;;) {
        auto c = ln->Accept();
        if (!c.ok()) return;
        std::thread(Serve, std::move(*c)).detach();
      }
    });
  }
  ~Target() {
    ln->Close();
    acceptor.join();
  }
  std::unique_ptr<base::net::TCPListener> ln;
  std::thread acceptor;
};

// Connects through the proxy to `to` and asks for `bytes`; the open connection, or null.
std::unique_ptr<TCPConn> Open(const UDPAddr& proxy, const UDPAddr& to) {
  auto c = TCPConn::Dial(proxy, base::Duration::Seconds(10), Clk());
  if (!c.ok()) return nullptr;
  auto& conn = *c;
  // Greeting and request in turn: some servers read the greeting as one whole packet.
  const uint8_t hello[3] = {5, 1, 0};
  uint8_t rep[10];
  if (conn->Write(base::ByteSpan(hello, 3)) || !ReadFull(*conn, rep, 2) || rep[1] != 0) {
    return nullptr;
  }
  uint8_t req[10] = {5, 1, 0, 1};
  auto v4 = to.ip.To4();
  std::memcpy(req + 4, v4->data(), 4);
  req[8] = static_cast<uint8_t>(to.port >> 8);
  req[9] = static_cast<uint8_t>(to.port);
  if (conn->Write(base::ByteSpan(req, sizeof req))) return nullptr;
  if (!ReadFull(*conn, rep, 10) || rep[0] != 5 || rep[1] != 0) return nullptr;
  return std::move(conn);
}

// Asks for n bytes and reads them to the end.
bool Fetch(TCPConn& c, uint64_t n) {
  uint8_t hdr[8];
  std::memcpy(hdr, &n, 8);
  if (c.Write(base::ByteSpan(hdr, 8))) return false;
  static thread_local std::vector<uint8_t> buf(65536);
  uint64_t got = 0;
  for (;;) {
    auto r = c.Read(buf.data(), buf.size());
    if (!r.ok()) return r.error().IsEOF() && got == n;
    got += *r;
  }
}

long StatusKiB(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// A system-wide figure: on a busy machine other processes' threads move it too.
long MeminfoKiB(const char* key) {
  std::ifstream f("/proc/meminfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string proxyText;
  std::string serveText, targetText;
  int pid = 0, conns = 5000, workers = 8, concurrent = 1000, rateOnlyFlag = 0, serveSecs = 900;
  long bulkMiB = 2048, eachKiB = 1024;
  base::FlagSet flags("socks5-bench");
  flags.String("serve", &serveText, "", "only serve as the target on IP:PORT");
  flags.Int("serve-secs", &serveSecs, 900, "seconds --serve lasts");
  flags.String("target", &targetText, "", "a target started with --serve, IP:PORT");
  flags.String("proxy", &proxyText, "", "the SOCKS5 server, HOST:PORT");
  flags.Int("pid", &pid, 0, "the server's process, for its memory and threads");
  flags.Int("bulk-mib", &bulkMiB, 2048L, "MiB the bulk connection moves");
  flags.Int("conns", &conns, 5000, "connections for the rate (0: no rate)");
  flags.Int("workers", &workers, 8, "threads opening them");
  flags.Int("concurrent", &concurrent, 1000, "connections open at once");
  flags.Int("each-kib", &eachKiB, 1024L, "KiB each concurrent connection moves");
  flags.Int("rate-only", &rateOnlyFlag, 0, "1: measure only the rate");
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool parsed = flags.Parse(args) == base::FlagSet::Outcome::kOk && flags.Args().empty();
  const bool rateOnly = rateOnlyFlag == 1;
  if (parsed && !serveText.empty()) {
    auto at = UDPAddr::Parse(serveText);
    if (!at.ok()) {
      std::fprintf(stderr, "socks5-bench: --serve: %s\n", at.error().Text().c_str());
      return 2;
    }
    Target t(*at);
    std::printf("serving %s\n", t.ln->Addr().String().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serveSecs));
    return 0;
  }
  auto proxy = base::net::ResolveAddr(proxyText);
  if (!parsed || !proxy.ok() || pid <= 0) {
    std::fprintf(stderr, "usage: socks5-bench --proxy HOST:PORT --pid PID [options]\n");
    return 2;
  }
  std::optional<Target> target;
  UDPAddr to;
  if (targetText.empty()) {
    target.emplace();
    to = target->ln->Addr();
  } else if (auto t = UDPAddr::Parse(targetText); t.ok() && t->ip.Is4()) {
    to = *t;
  } else {
    std::fprintf(stderr, "socks5-bench: --target takes an IPv4 IP:PORT\n");
    return 2;
  }
  int failures = 0;

  // One bulk connection.
  double bulkMBps = 0;
  if (!rateOnly) {
    auto c = Open(*proxy, to);
    const auto t0 = Clock::now();
    if (c && Fetch(*c, static_cast<uint64_t>(bulkMiB) << 20)) {
      bulkMBps = static_cast<double>(bulkMiB) / Since(t0);
    } else {
      ++failures;
    }
  }

  // Connection rate: open, request nothing, read the end, close.
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  {
    std::vector<std::thread> ws;
    for (int w = 0; w < workers; ++w) {
      ws.emplace_back([&] {
        while (next.fetch_add(1) < conns) {
          auto c = Open(*proxy, to);
          if (!c || !Fetch(*c, 0)) ++failed;
        }
      });
    }
    for (auto& w : ws) w.join();
  }
  const double rate = conns / Since(t0);
  failures += failed.load();
  if (rateOnly) {
    std::printf("{\"conns_per_s\": %.0f, \"failures\": %d}\n", rate, failures);
    return 0;
  }

  // Concurrent connections: all open and idle (memory sampled), then all fetch at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssBefore = StatusKiB(pid, "VmRSS:");
  const long threadsBefore = StatusKiB(pid, "Threads:");
  const long ownBefore = StatusKiB(getpid(), "Threads:");
  const long kstackBefore = MeminfoKiB("KernelStack:");
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0;
  bool go = false;
  std::atomic<int> cfailed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < concurrent; ++i) {
    ts.emplace_back([&] {
      auto c = Open(*proxy, to);
      {
        std::unique_lock<std::mutex> l(mu);
        ++opened;
        cv.notify_all();
        cv.wait(l, [&] { return go; });
      }
      if (!c || !Fetch(*c, static_cast<uint64_t>(eachKiB) << 10)) ++cfailed;
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return opened == concurrent; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssIdle = StatusKiB(pid, "VmRSS:");
  const long threadsIdle = StatusKiB(pid, "Threads:");
  const long ownIdle = StatusKiB(getpid(), "Threads:");
  const long kstackIdle = MeminfoKiB("KernelStack:");
  // The kernel stack of one thread, from the threads both processes added meanwhile.
  const long newThreads = (threadsIdle - threadsBefore) + (ownIdle - ownBefore);
  const double kstackPerThread =
      newThreads > 0 ? static_cast<double>(kstackIdle - kstackBefore) / newThreads : 0;
  t0 = Clock::now();
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  const double concSecs = Since(t0);
  failures += cfailed.load();

  std::printf(
      "{\"bulk_MiB_per_s\": %.1f, \"conns_per_s\": %.0f, \"concurrent\": %d, "
      "\"concurrent_each_KiB\": %ld, \"concurrent_secs\": %.3f, \"concurrent_MiB_per_s\": %.1f, "
      "\"idle_KiB_per_conn\": %.1f, \"idle_threads_per_conn\": %.2f, "
      "\"idle_kernel_stack_KiB_per_conn\": %.1f, \"rss_peak_KiB\": %ld, \"failures\": %d}\n",
      bulkMBps, rate, concurrent, eachKiB, concSecs,
      static_cast<double>(concurrent) * eachKiB / 1024.0 / concSecs,
      static_cast<double>(rssIdle - rssBefore) / concurrent,
      static_cast<double>(threadsIdle - threadsBefore) / concurrent,
      kstackPerThread * (threadsIdle - threadsBefore) / concurrent, StatusKiB(pid, "VmHWM:"),
      failures);
  return 0;
}
