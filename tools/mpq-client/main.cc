// mpq-client: dials a gateway, sends K streams of N bytes each to an echo gateway, checks
// every byte that comes back by SHA-256 and prints one JSON line. Exit status 1 on any
// failure, with the session's error text on stderr.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "tools/mpq-client/byte_pattern.h"
#include "tools/mpq-client/pattern_ahead.h"
#include "tools/mpq-client/byte_size.h"
#include "tools/mpq-client/json_out.h"
#include "tools/mpq-client/tool_arg.h"
#include "tools/mpq-client/multipath_opts.h"
#include "tools/mpq-client/progress_trace.h"
#include "tools/mpq-client/samples_out.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/latch.h"
#include "base/net/interfaces.h"
#include "base/os/file.h"
#include "base/wait_group.h"
#include "base/parse_duration.h"
#include "quic/client.h"
#include "base/net/udp_tuning.h"
#include "quic/datagram_batch_reader.h"
#include "quic/pconn_manager.h"
#include "quic/send_queue.h"
#include "quic/internal/crypto/x509_util.h"
#include "tools/mpq-client/datagram_workload.h"

namespace {

struct Options {
  std::vector<std::string> gw;
  mpq::MultipathOptions mp;
  int streams = 1;
  uint64_t bytes = 1 << 20;
  base::Duration handshakeTimeout, idle, hold;
  bool keepAlive = true;
  bool disableEncryption = false;
  std::string serverName, ca;
  std::vector<quic::protocol::VersionNumber> versions;
  int repeat = 1;
  bool source = false;    // the gateway writes the pattern; the client only reads
  bool noWaitOpen = false;  // open with OpenStream, which fails at the peer's stream limit
  base::Duration udpBlast;  // instead of a session: raw datagrams for this long
  mpq::DatagramWorkloadOptions dgram;
  std::string samples;      // a JSON line per statistics sample
  std::map<std::string, quic::PathAttrs> ifaces;  // --ifaces NAME[:PRIORITY],...
  int progressMs = 0;
  bool mpHandshake = false;
  uint64_t writeSize = mpq::kDefaultWriteSize;
  bool help = false;
};

constexpr int kMaxStreams = 100000;

const char kUsage[] =
    "usage: mpq-client --gw HOST:PORT [--gw ...] [--streams K] [--bytes N[KiB|MiB|GiB]]\n"
    "  [--handshake-timeout D] [--idle D] [--no-keepalive] [--hold D] [--disable-encryption]\n"
    "  [--mode echo|source] [--no-wait-open]\n"
    "  [--flows K --msgs N --msg-size S[,S2] --rate PPS [--enhanced] [--jitter-ms J] [--drain D]]\n"
    "  [--wait-paths N]\n"
    "  [--server-name NAME --ca FILE] [--versions 39,...] [--repeat N] [--quiet] [--samples FILE]\n"
    "  [--ifaces NAME[:PRIORITY],...] [--mp-handshake]\n"
    "  [--create-paths] [--fullmesh] [--sch-mode N] [--outer-gain G] [--dump-paths]\n"
    "  [--progress-ms N] [--weight IP:PORT=W ...] [--write-size N[KiB|MiB]]\n"
    "   or: mpq-client --udp-blast D   (1350-byte datagrams over loopback through the same sockets)\n";

bool ParseArgs(int argc, char** argv, Options& o, std::string& err) {
  try {
    for (int i = 1; i < argc; ++i) {
      mpq::ToolArg arg(argc, argv, i, err);
      const std::string& a = arg.name;
      std::string& v = arg.value;
      auto value = [&] { return arg.Value(); };
      auto duration = [&](base::Duration& d) { return arg.Duration(d); };
      bool mpValue = false;
      if (a == "--help" || a == "-h") {
        o.help = true;
        return true;
      } else if (mpq::ParseMultipathFlag(a, nullptr, o.mp, mpValue, err)) {
        if (mpValue) {
          if (!value()) return false;
          mpq::ParseMultipathFlag(a, &v, o.mp, mpValue, err);
        }
        if (!err.empty()) return false;
      } else if (a == "--gw") {
        if (!value()) return false;
        o.gw.push_back(v);
      } else if (a == "--streams") {
        if (!arg.Number(o.streams, 0, kMaxStreams)) return false;
      } else if (a == "--bytes") {
        if (!arg.Bytes(o.bytes, 0, UINT64_MAX)) return false;
      } else if (a == "--handshake-timeout") {
        if (!duration(o.handshakeTimeout)) return false;
      } else if (a == "--idle") {
        if (!duration(o.idle)) return false;
      } else if (a == "--hold") {
        if (!duration(o.hold)) return false;
      } else if (a == "--no-keepalive") {
        o.keepAlive = false;
      } else if (a == "--disable-encryption") {
        o.disableEncryption = true;
      } else if (a == "--server-name") {
        if (!value()) return false;
        o.serverName = v;
      } else if (a == "--ca") {
        if (!value()) return false;
        o.ca = v;
      } else if (a == "--versions") {
        if (!value() || !mpq::ParseToolNumberList<quic::protocol::VersionNumber>(
                            a, v, 1, UINT32_MAX, o.versions, err)) {
          return false;
        }
      } else if (mpq::IsDatagramFlag(a)) {
        if (!mpq::IsDatagramSwitch(a) && !value()) return false;
        if (!mpq::SetDatagramFlag(o.dgram, a, v, err)) return false;
      } else if (a == "--udp-blast") {
        if (!duration(o.udpBlast)) return false;
      } else if (a == "--mode") {
        if (!value()) return false;
        if (v != "echo" && v != "source") {
          err = "--mode must be echo or source";
          return false;
        }
        o.source = v == "source";
      } else if (a == "--no-wait-open") {
        o.noWaitOpen = true;
      } else if (a == "--samples") {
        if (!value()) return false;
        o.samples = v;
      } else if (a == "--quiet") {
      } else if (a == "--mp-handshake") {
        o.mpHandshake = true;
      } else if (a == "--ifaces") {
        if (!value()) return false;
        for (size_t pos = 0; pos <= v.size();) {
          size_t comma = v.find(',', pos);
          std::string part = v.substr(pos, comma == std::string::npos ? comma : comma - pos);
          quic::PathAttrs attrs;
          if (size_t colon = part.find(':'); colon != std::string::npos) {
            if (!mpq::ParseToolNumber<uint8_t>(a + " " + part.substr(0, colon) + " priority",
                                               part.substr(colon + 1), 0, 255, attrs.Priority,
                                               err)) {
              return false;
            }
            part = part.substr(0, colon);
          }
          if (!part.empty()) o.ifaces[part] = attrs;
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
      } else if (a == "--progress-ms") {
        if (!arg.Number(o.progressMs, 1, 3600 * 1000)) return false;
      } else if (a == "--write-size") {
        if (!value() || !mpq::ParseWriteSize(v, o.writeSize, err)) return false;
      } else if (a == "--repeat") {
        if (!arg.Number(o.repeat, 1, 1 << 20)) return false;
      } else {
        err = "unknown option " + a;
        return false;
      }
    }
  } catch (const std::exception&) {
    err = "bad number";
    return false;
  }
  if (o.gw.empty() && o.udpBlast.Nanos() == 0) err = "--gw is required";
  return err.empty();
}

// A named interface that the host lacks would leave its paths out without a word.
bool CheckIfaceNames(const Options& o, std::string& err) {
  if (o.ifaces.empty()) return true;
  auto all = base::net::Interfaces();
  if (!all.ok()) {
    err = "--ifaces: " + all.error().Text();
    return false;
  }
  for (const auto& entry : o.ifaces) {
    const std::string& name = entry.first;
    if (name == "default") continue;
    const bool found = std::any_of(all->begin(), all->end(),
                                   [&](const base::net::Interface& i) { return i.name == name; });
    if (!found) {
      err = base::Sprintf("--ifaces: no such network interface %q", name);
      return false;
    }
  }
  return true;
}

// The error with the reasons kept behind it (a bare ProofInvalid carries why the certificate
// check failed), for the line on standard error.
std::string WithReasons(const base::Error& e) {
  std::string out = e.Text();
  for (base::Error c = e.Unwrap(); c; c = c.Unwrap()) {
    if (out.find(c.Text()) == std::string::npos) out += ": " + c.Text();
  }
  return out;
}

std::string Sha256Hex(EVP_MD_CTX* ctx) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += base::Sprintf("%02x", md[i]);
  return s;
}

struct StreamResult {
  std::string sent, received;
  uint64_t receivedBytes = 0;
  std::string err;
};

// --hold keeps every stream open once its bytes are through, so that the memory of open
// streams can be measured: each stream counts itself through, then waits for the release
// before it closes its side.
struct StreamHold {
  base::WaitGroup through;
  base::Latch release;
};

// Writes `bytes` seeded bytes and reads the echo back, hashing both; with `source` asks the
// gateway for them instead. With `hold`, the stream is left open from the moment its bytes
// are through (or it failed) until the hold's release.
StreamResult RunStream(std::shared_ptr<quic::Stream> s, uint64_t bytes, uint32_t seed,
                       bool source, size_t writeSize, std::atomic<uint64_t>* progress,
                       StreamHold* hold) {
  StreamResult res;
  std::atomic<bool> counted{false};
  auto countThrough = [&] {
    if (hold && !counted.exchange(true)) hold->through.Done();
  };
  if (bytes == 0) countThrough();
  std::thread writer([&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    if (source) {
      // The gateway sends the pattern; the hash of what it should send is computed here.
      uint8_t req[mpq::kSourceRequestSize];
      mpq::PutSourceRequest(req, bytes, seed);
      if (quic::IOResult w = s->Write(req); w.err) res.err = w.err.Text();
    }
    {
      mpq::PatternAhead ahead(seed, bytes, writeSize,
                              [ctx](const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx, p, n); });
      for (std::span<const uint8_t> piece = ahead.Next(); !piece.empty(); piece = ahead.Next()) {
        if (source) continue;
        quic::IOResult w = s->Write(piece);
        if (w.err) {
          res.err = w.err.Text();
          break;
        }
      }
    }
    if (hold) {
      if (res.err.empty()) {
        hold->release.Wait();
      } else {
        countThrough();  // no echo is coming after a failed write
      }
    }
    (void)s->Close();
    res.sent = Sha256Hex(ctx);
    EVP_MD_CTX_free(ctx);
  });
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(std::max<size_t>(writeSize, 64 * 1024));
  std::string readErr;
  for (;;) {
    quic::IOResult r = s->Read(buf);
    if (r.n > 0) {
      EVP_DigestUpdate(ctx, buf.data(), r.n);
      res.receivedBytes += r.n;
      if (progress) progress->fetch_add(r.n, std::memory_order_relaxed);
      if (res.receivedBytes >= bytes) countThrough();
    }
    if (r.err) {
      if (!r.err.IsEOF()) readErr = r.err.Text();
      break;
    }
  }
  countThrough();
  res.received = Sha256Hex(ctx);
  EVP_MD_CTX_free(ctx);
  writer.join();
  if (res.err.empty()) res.err = readErr;
  return res;
}

// Open descriptors and threads of this process, for the churn check.
std::pair<int, int> FdsAndThreads() {
  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++fds;
    closedir(d);
    fds -= 3;  // ".", ".." and the directory's own descriptor
  }
  int threads = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    std::fclose(f);
  }
  return {fds, threads};
}

double CpuSeconds();
long MaxRssKiB();

// Raw 1350-byte datagrams from a path connection to a socket read as the session's reader
// reads, for `d` in all: the rate the socket layer alone reaches on loopback. Both sockets get
// the session's buffer size, the sender writes batches with the path writer's call and the
// receiver reads with the socket readers' batches. A single long blast swings with where the
// two threads happen to run, so it is cut into rounds and the median and range are printed;
// a round's datagrams that were sent but never read were dropped by the full receive buffer.
int UdpBlast(base::Duration d) {
  constexpr int kRounds = 5;
  auto& clock = base::SystemClock();
  auto rx = base::net::UDPSocket::Listen({base::net::IP::V4(127, 0, 0, 1), 0, ""}, clock);
  auto tx = base::net::UDPSocket::Listen({base::net::IP::V4(127, 0, 0, 1), 0, ""}, clock);
  if (!rx.ok() || !tx.ok()) {
    mpq::SayError("mpq-client", "udp blast sockets: " + (rx.ok() ? tx : rx).error().Text());
    return 1;
  }
  std::shared_ptr<base::net::UDPSocket> rxs(std::move(*rx)), txs(std::move(*tx));
  const base::net::BufferSizes rxBuf = base::net::SetBufferSizes(*rxs, quic::kPconnBufferBytes);
  (void)base::net::SetBufferSizes(*txs, quic::kPconnBufferBytes);
  quic::ConnImpl conn(txs, {rxs->LocalAddr()});
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    quic::DatagramBatchReader batch;
    for (;;) {
      auto n = batch.Read(*rxs);
      if (!n.ok()) break;
      for (size_t i = 0; i < *n; ++i) {
        if (batch.Take(i).Held()) got.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  std::vector<uint8_t> dgram(1350, 0xab);
  // What the loop hands the path writer per wake.
  const std::vector<base::ByteSpan> burst(quic::kSendBurstBatch, base::ByteSpan(dgram));
  std::vector<double> sentMbps, receivedMbps;
  uint64_t sent = 0, received = 0;
  double secs = 0;
  const double cpu0 = CpuSeconds();
  for (int r = 0; r < kRounds; ++r) {
    const uint64_t got0 = got.load();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::nanoseconds(d.Nanos() / kRounds);
    uint64_t roundSent = 0;
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 4; ++i) {
        quic::PacketWriter::Tally tally;
        (void)conn.WriteDatagrams(burst, tally);
        roundSent += tally.datagrams;
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The reader drains what is queued; it is done once a pause brings nothing more.
    uint64_t seen = got.load();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = got.load();
      if (now == seen) break;
      seen = now;
    }
    const uint64_t roundGot = seen - got0;
    sentMbps.push_back(roundSent * 1350.0 * 8 / s / 1e6);
    receivedMbps.push_back(roundGot * 1350.0 * 8 / s / 1e6);
    sent += roundSent;
    received += roundGot;
    secs += s;
  }
  (void)rxs->Close();
  reader.join();
  const double cpu = CpuSeconds() - cpu0;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  mpq::PrintJson({{"udp_blast", true},
                  {"rounds", kRounds},
                  {"datagrams_sent", sent},
                  {"datagrams_received", received},
                  {"datagrams_dropped", sent - std::min(sent, received)},
                  {"seconds", secs},
                  {"received_mbps", median(receivedMbps)},
                  {"received_mbps_min", *std::min_element(receivedMbps.begin(), receivedMbps.end())},
                  {"received_mbps_max", *std::max_element(receivedMbps.begin(), receivedMbps.end())},
                  {"sent_mbps", median(sentMbps)},
                  {"rcvbuf_bytes", rxBuf.rcv / 2},
                  {"cpu_seconds_per_gb", received ? cpu / (received * 1350.0 / 1e9) : 0.0}});
  return 0;
}

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  mpq::JsonOut();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quiet") base::ProcessLogger().SetLevel(base::LogLevel::kWarning);
  }
  Options o;
  std::string err;
  if (!ParseArgs(argc, argv, o, err)) {
    std::cerr << "mpq-client: " << err << "\n" << kUsage;
    return 2;
  }
  if (o.help) {
    std::fputs(kUsage, mpq::JsonOut());
    return 0;
  }
  if (!CheckIfaceNames(o, err)) {
    mpq::SayError("mpq-client", err);
    return 2;
  }
  if (o.udpBlast.Nanos() > 0) return UdpBlast(o.udpBlast);
  if (!o.samples.empty()) {
    auto w = mpq::SampleFileWriter::Open(o.samples);
    if (!w.ok()) {
      mpq::SayError("mpq-client", w.error().Text());
      return 2;
    }
    (void)quic::RegisterSampleHandler(*w, 1);
  }
  quic::Config cfg;
  cfg.HandshakeTimeout = o.handshakeTimeout;
  cfg.IdleTimeout = o.idle;
  cfg.KeepAlive = o.keepAlive;
  cfg.DisableEncryption = o.disableEncryption;
  cfg.EnableEnhancedDatagram = o.dgram.enhanced;
  cfg.JitterDelay = o.dgram.jitterMs;
  cfg.AggregatedIfaces = o.ifaces;
  mpq::ApplyMultipath(o.mp, cfg);
  cfg.EnableMultipathHandshake = o.mpHandshake;
  if (!o.versions.empty()) cfg.Versions = o.versions;
  std::shared_ptr<quic::crypto::TLSConfig> tls = quic::crypto::NewClientTLSConfig(o.serverName);
  if (!o.ca.empty()) {
    auto pem = base::os::ReadFile(o.ca, 1 << 20);
    if (!pem.ok()) {
      mpq::SayError("mpq-client", "--ca: " + pem.error().Text());
      return 2;
    }
    auto ders = quic::crypto::ParseCertificates(*pem);
    if (!ders.ok()) {
      mpq::SayError("mpq-client", "--ca " + o.ca + ": " + ders.error().Text());
      return 2;
    }
    tls->RootCAs = *ders;
  }

  int status = 0;
  // The baseline is taken after the first round: process-wide services (the clock's timer
  // thread, buffer pools) start with the first connection and stay.
  std::pair<int, int> base0{0, 0};
  const auto churn0 = std::chrono::steady_clock::now();
  int rounds = 0;
  for (int round = 0; round < o.repeat; ++round, ++rounds) {
    if (round == 1) base0 = FdsAndThreads();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    auto client = quic::DialMultiAddrs(o.gw, tls, &cfg);
    if (!client.ok()) {
      mpq::SayError("mpq-client", WithReasons(client.error()));
      nlohmann::json j = {{"ok", false}, {"streams", o.streams}, {"bytes", o.bytes},
                          {"close_error", client.error().Text()}};
      mpq::PrintJson(j);
      return 1;
    }
    auto sess = (*client)->CurrentSession();
    // The peer's stream limit arrives with its hello, which may follow the dial's return.
    (void)sess->WaitUntilHandshakeComplete();
    std::unique_ptr<mpq::ProgressTrace> progress;
    if (o.progressMs > 0) {
      progress = std::make_unique<mpq::ProgressTrace>(std::chrono::milliseconds(o.progressMs),
                                                      [sess] { return sess->PathsFigures(); });
    }
    mpq::WaitForPaths(*sess, o.dgram.waitPaths);
    std::atomic<uint64_t>* received = progress ? &progress->Received() : nullptr;
    std::vector<StreamResult> results(static_cast<size_t>(o.streams));
    std::vector<std::thread> ts;
    std::string openErr;
    std::unique_ptr<StreamHold> hold;
    if (o.hold.Nanos() > 0) hold = std::make_unique<StreamHold>();
    for (int k = 0; k < o.streams; ++k) {
      auto st = o.noWaitOpen ? sess->OpenStream() : sess->OpenStreamSync();
      if (!st.ok()) {
        openErr = st.error().Text();
        break;
      }
      if (hold) hold->through.Add(1);
      ts.emplace_back([&, k, s = *st, h = hold.get()] {
        results[k] = RunStream(s, o.bytes, 1000 + k, o.source, o.writeSize, received, h);
      });
    }
    nlohmann::json dgram;
    if (o.dgram.flows > 0) dgram = mpq::RunDatagramWorkload(*sess, o.dgram);
    if (hold) {
      hold->through.Wait();
    } else {
      for (auto& t : ts) t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // What the session spends holding idle streams is no part of the transfer's cost.
    double holdCpu = 0;
    if (hold) {
      const double cpuHold0 = CpuSeconds();
      sess->Context()->Done().WaitUntil(base::SystemClock().Now() + o.hold, base::SystemClock());
      holdCpu = CpuSeconds() - cpuHold0;
      hold->release.Close();
      for (auto& t : ts) t.join();
    }
    if (progress) progress->Stop();
    bool ok = openErr.empty() && (dgram.is_null() || dgram["ok"].get<bool>());
    nlohmann::json hashes = nlohmann::json::array();
    for (const auto& r : results) {
      bool good = r.err.empty() && r.sent == r.received && r.receivedBytes == o.bytes;
      ok = ok && good;
      hashes.push_back({{"sent", r.sent}, {"received", r.received}, {"bytes", r.receivedBytes},
                        {"error", r.err}});
    }
    std::string closeError;
    if (sess->Context()->IsDone()) {
      closeError = sess->CloseReason().Text();
      ok = false;
    }
    const uint64_t rx = sess->TotalRxBytes(), tx = sess->TotalTxBytes();
    const uint64_t rxDropped = sess->ReceivedDropped();
    (*client)->Close({});
    const auto figures = sess->PathsFigures();
    if (o.mp.dumpPaths) {
      for (const auto& f : mpq::PathsJson(figures)) std::cerr << "mpq-client: path " << f.dump() << "\n";
    }
    const double cpu = CpuSeconds() - cpu0 - holdCpu;
    const double total = static_cast<double>(o.bytes) * o.streams;
    // An echo moves every byte twice (out and back), a download once.
    const double moved = (o.source ? 1 : 2) * total;
    nlohmann::json j = {
        {"ok", ok},
        {"streams", o.streams},
        {"bytes", o.bytes},
        {"seconds", seconds},
        {"goodput_mbps", seconds > 0 ? total * 8 / seconds / 1e6 : 0.0},
        {"cpu_seconds", cpu},
        {"cpu_seconds_per_gb", moved > 0 ? cpu / (moved / 1e9) : 0.0},
        {"close_error", closeError},
        {"rx_bytes", rx},
        {"tx_bytes", tx},
        {"paths", mpq::PathsJson(figures)},
        {"max_rss_kb", MaxRssKiB()},
        {"received_dropped", rxDropped}};
    if (!dgram.is_null()) j["datagrams"] = dgram;
    if (!ok) j["hashes"] = hashes;
    if (o.repeat == 1 || !ok) mpq::PrintJson(j);
    if (!ok) {
      std::string why = !closeError.empty() ? closeError : !openErr.empty() ? openErr : "hash mismatch";
      if (!dgram.is_null() && !dgram["ok"].get<bool>() && closeError.empty()) why = "datagram check failed";
      for (const auto& r : results) {
        if (!r.err.empty()) why = r.err;
      }
      mpq::SayError("mpq-client", why);
      status = 1;
      break;
    }
  }
  if (o.repeat > 1) {
    const auto [fds0, threads0] = base0;
    const auto [fds1, threads1] = FdsAndThreads();
    mpq::PrintJson({{"ok", status == 0 && fds0 == fds1 && threads0 == threads1},
                    {"rounds", rounds},
                    {"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - churn0).count()},
                    {"fds_start", fds0}, {"fds_end", fds1},
                    {"threads_start", threads0}, {"threads_end", threads1}});
    if (fds0 != fds1 || threads0 != threads1) status = 1;
  }
  return status;
}
