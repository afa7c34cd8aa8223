/*
 * Drives a datagram load over a session and reports loss, duplicates, corruption, delays,
 * throughput and CPU cost as JSON. RunDatagramWorkload gives each opened flow a writer and a
 * reader thread that share one FlowRun. The writer sends on a fixed schedule when a rate is set,
 * and otherwise waits for the reader's count of echoes to make room in a window. The end of a run
 * has a fixed order: join the writers so the sent counts are final, wait for late echoes, stop the
 * readers with a read deadline, join them, and only then add up the results.
 */
#include "tools/mpq-client/datagram_workload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <sys/resource.h>

#include "base/clock.h"
#include "base/flag_set.h"
#include "base/format.h"
#include "base/parse_duration.h"
#include "quic/path.h"
#include "tools/mpq-client/datagram_message.h"
#include "tools/mpq-client/tool_number.h"

namespace mpq {

namespace {

// Outstanding messages per flow when no rate is given; a lost echo holds a slot this long.
constexpr int64_t kWindow = 256;
constexpr auto kWindowWait = std::chrono::milliseconds(50);

// The reader's updates and err are made under mu, while sent is atomic because the writer changes
// it without the lock. The totals are read without the lock once both threads are joined. The
// mutex and atomics make the struct immovable, so it is held by pointer.
struct FlowRun {
  std::atomic<uint64_t> sent{0}, received{0};
  uint64_t delivered = 0, duplicated = 0, corrupted = 0, foreign = 0, deliveredBytes = 0;
  // One byte per sequence number, sized to o.msgs before the threads start.
  std::vector<uint8_t> seen;
  std::vector<double> owdMs, rttMs;
  int64_t firstSend = 0, lastReceive = 0;
  std::string err;
  std::mutex mu;
  std::condition_variable cv;
};

void FillMessage(std::vector<uint8_t>& m, uint32_t flow, uint32_t seq, std::mt19937& rng) {
  const size_t n = m.size();
  for (size_t k = kDatagramHeaderSize; k < n; k += 4) {
    uint32_t r = rng();
    // The second bound serves sizes that are not a multiple of 4: a 42-byte message takes only two
    // bytes of its one random word.
    for (size_t b = 0; b < 4 && k + b < n; ++b) m[k + b] = static_cast<uint8_t>(r >> (8 * b));
  }
  StoreLE<uint32_t>(m.data(), kDatagramMagic);
  StoreLE<uint32_t>(m.data() + 4, flow);
  StoreLE<uint32_t>(m.data() + 8, seq);
  StoreLE<uint32_t>(m.data() + 12, static_cast<uint32_t>(n));
  StoreLE<int64_t>(m.data() + 16, MonotonicNanos());
  // The buffer is reused between messages, and ReadFlow takes zero to mean that no echo time was
  // stamped.
  StoreLE<int64_t>(m.data() + 24, 0);
  // Must come last, because the hash covers the header fields and the payload written above.
  StoreLE<uint64_t>(m.data() + 32, DatagramMessageHash(m));
}

void ReadFlow(quic::DatagramFlow& f, uint32_t index, const DatagramWorkloadOptions& o, FlowRun& r) {
  std::vector<uint8_t> buf(quic::kMaxDatagramMessageSize + 1);
  for (;;) {
    quic::IOResult res = f.Read(buf);
    // Any read error ends the loop. The normal one comes from the deadline RunDatagramWorkload
    // sets after the drain.
    if (res.err) break;
    const int64_t now = MonotonicNanos();
    std::span<const uint8_t> m(buf.data(), res.n);
    std::lock_guard l(r.mu);
    r.lastReceive = now;
    // Counts every arrival, even a corrupt or repeated one, since this number frees window slots
    // and ends the drain. Distinct good messages are counted in delivered.
    r.received.fetch_add(1);
    // The size test comes first, so that the header loads and the hash never run past a short
    // message.
    const bool framed = m.size() >= kDatagramHeaderSize && LoadLE<uint32_t>(m.data()) == kDatagramMagic &&
                        LoadLE<uint32_t>(m.data() + 12) == m.size();
    if (!framed || LoadLE<uint64_t>(m.data() + 32) != DatagramMessageHash(m)) {
      // A message with an intact hash can still carry another flow's index or a sequence never
      // asked for. The sequence bound also keeps the index into seen in range.
      ++r.corrupted;
    } else if (LoadLE<uint32_t>(m.data() + 4) != index || LoadLE<uint32_t>(m.data() + 8) >= o.msgs) {
      ++r.foreign;
    } else {
      const uint32_t seq = LoadLE<uint32_t>(m.data() + 8);
      if (r.seen[seq]) {
        ++r.duplicated;
      } else {
        r.seen[seq] = 1;
        ++r.delivered;
        r.deliveredBytes += m.size();
        const int64_t echoed = LoadLE<int64_t>(m.data() + 24);
        // The echo time is the gateway's, so this is the delay of the way back alone; the next
        // figure starts from the send time and covers both ways.
        if (echoed != 0) r.owdMs.push_back((now - echoed) / 1e6);
        r.rttMs.push_back((now - LoadLE<int64_t>(m.data() + 16)) / 1e6);
      }
    }
    r.cv.notify_all();
  }
}

void WriteFlow(quic::DatagramFlow& f, uint32_t index, const DatagramWorkloadOptions& o, FlowRun& r) {
  std::mt19937 rng(7000 + index);
  std::vector<uint8_t> m;
  const auto t0 = std::chrono::steady_clock::now();
  r.firstSend = MonotonicNanos();
  int64_t givenUp = 0;  // window slots of echoes taken for lost
  for (uint64_t i = 0; i < o.msgs; ++i) {
    if (o.rate > 0) {
      // Each send time is computed from t0, so a late wake-up does not shift the later ones. At a
      // rate of 2000, message 3 is due 1.5 ms after the start.
      std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / o.rate)));
    } else {
      std::unique_lock l(r.mu);
      // Signed: late echoes of messages taken for lost make it dip below zero.
      auto outstanding = [&] {
        return static_cast<int64_t>(r.sent.load()) - static_cast<int64_t>(r.received.load()) - givenUp;
      };
      // With 256 outstanding, a timeout adds 256 - 256 + 1 = 1 to givenUp, which makes room for
      // one message. If no echoes come at all, the flow goes on at one message per 50 ms instead
      // of stalling.
      if (!r.cv.wait_for(l, kWindowWait, [&] { return outstanding() < kWindow; })) {
        // No echo for a while: the missing ones are lost and free their slots.
        givenUp += outstanding() - kWindow + 1;
      }
    }
    // Sizes are used in turn: {100, 1200} gives 100, 1200, 100 and so on. The list must not be
    // empty, as its size is the divisor.
    m.resize(o.sizes[i % o.sizes.size()]);
    FillMessage(m, index, static_cast<uint32_t>(i), rng);
    // Counted first: the echo may be read before Write returns.
    r.sent.fetch_add(1);
    quic::IOResult w = f.Write(m);
    if (w.err) {
      // A message that was not written has no echo to wait for, so the count is taken back before
      // the drain compares it with received.
      r.sent.fetch_sub(1);
      std::lock_guard l(r.mu);
      r.err = w.err.Text();
      return;
    }
  }
}

// Nearest-rank percentile, which sorts the caller's vector in place. For 10 values, p95 gives rank
// ceil(9.5) = 10, the largest, and p50 gives rank 5.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * v.size()));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

nlohmann::json Distribution(std::vector<double>& v) {
  auto r3 = [](double x) { return std::round(x * 1000) / 1000; };
  return {{"p50", r3(Percentile(v, 0.50))}, {"p95", r3(Percentile(v, 0.95))},
          {"p99", r3(Percentile(v, 0.99))}, {"max", r3(v.empty() ? 0 : *std::max_element(v.begin(), v.end()))}};
}

// Delays in 5 ms buckets, {"lower bound in ms": count} for the buckets that hold any: a
// percentile list hides whether delays are bimodal.
nlohmann::json Histogram(const std::vector<double>& v) {
  constexpr double kBucketMs = 5;
  std::map<int64_t, uint64_t> buckets;
  // Floor, not truncation, so 12.3 goes to bucket 10 and -1 would go to -5 rather than 0. The JSON
  // keys are strings and sort as text, "10" before "5".
  for (double x : v) ++buckets[static_cast<int64_t>(std::floor(x / kBucketMs)) * 5];
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [lower, n] : buckets) out[std::to_string(lower)] = n;
  return out;
}

// User plus system time of the whole process, all threads included, so only the difference between
// two calls says something about a run.
double CpuSecondsNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The lower limit is the header size, because the hash subtracts it from the message size without
// a sign.
bool ParseSizes(const std::string& v, std::vector<size_t>& out, std::string& err) {
  return ParseToolNumberList<size_t>("--msg-size", v, kDatagramHeaderSize,
                                     quic::kMaxDatagramMessageSize, out, err);
}

}  // namespace

bool IsDatagramFlag(const std::string& a) {
  return a == "--flows" || a == "--msgs" || a == "--msg-size" || a == "--rate" || a == "--enhanced" ||
         a == "--jitter-ms" || a == "--drain" || a == "--wait-paths";
}

bool IsDatagramSwitch(const std::string& a) { return a == "--enhanced"; }

// err must be empty on entry, since the result is only whether it still is. An unknown name
// changes nothing and counts as success, so the names here and in IsDatagramFlag have to agree.
bool SetDatagramFlag(DatagramWorkloadOptions& o, const std::string& a, const std::string& v,
                     std::string& err) {
  if (a == "--flows") {
    ParseToolNumber(a, v, 0, 4096, o.flows, err);
  } else if (a == "--msgs") {
    // The limit keeps every sequence number within the 32-bit field of the message.
    ParseToolNumber<uint64_t>(a, v, 0, 1ull << 31, o.msgs, err);
  } else if (a == "--msg-size") {
    ParseSizes(v, o.sizes, err);
  } else if (a == "--rate") {
    std::string why;
    if (!base::ParseGoFloat(v, &o.rate, &why)) {
      // Written as a negated >= so that NaN, which fails every comparison, is refused too.
      err = base::Sprintf("%s: bad number %q: %s", a, v, why);
    } else if (!(o.rate >= 0) || !std::isfinite(o.rate)) {
      err = "--rate must not be negative";
    }
  } else if (a == "--enhanced") {
    o.enhanced = true;
  } else if (a == "--jitter-ms") {
    ParseToolNumber<uint32_t>(a, v, 0, UINT32_MAX, o.jitterMs, err);
  } else if (a == "--wait-paths") {
    ParseToolNumber(a, v, 0, 254, o.waitPaths, err);
  } else if (a == "--drain") {
    auto d = base::ParseDuration(v);
    if (!d.ok()) {
      err = "--drain: " + d.error().Text();
    } else if (d->Nanos() < 0) {
      err = base::Sprintf("--drain: must not be negative, got %q", v);
    } else {
      o.drain = *d;
    }
  }
  return err.empty();
}

// Polls until n paths other than path 0 are up, for at most 5 seconds or until the session ends.
// It returns nothing, so the workload starts even when the paths did not come up.
void WaitForPaths(quic::Session& s, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (n > 0 && std::chrono::steady_clock::now() < until && !s.Context()->IsDone()) {
    int ok = 0;
    for (const quic::PathFigures& f : s.PathsFigures()) {
      if (f.pathID != 0 && f.state == quic::Value(quic::kPathOK)) ++ok;
    }
    if (ok >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json RunDatagramWorkload(quic::Session& s, const DatagramWorkloadOptions& o) {
  WaitForPaths(s, o.waitPaths);
  std::vector<std::shared_ptr<quic::DatagramFlow>> flows;
  std::string openErr;
  for (int k = 0; k < o.flows; ++k) {
    auto f = s.OpenDatagramFlow();
    if (!f.ok()) {
      openErr = f.error().Text();
      // The flows already open still run; the error is reported and makes ok false.
      break;
    }
    flows.push_back(*f);
  }
  std::vector<std::unique_ptr<FlowRun>> runs;
  for (size_t k = 0; k < flows.size(); ++k) {
    runs.push_back(std::make_unique<FlowRun>());
    runs.back()->seen.assign(o.msgs, 0);
  }
  const double cpu0 = CpuSecondsNow();
  const int64_t t0 = MonotonicNanos();
  std::vector<std::thread> readers, writers;
  for (size_t k = 0; k < flows.size(); ++k) {
    // The position k, not FlowID(), is the index written into messages and checked on return, so
    // both threads must get the same k.
    readers.emplace_back(ReadFlow, std::ref(*flows[k]), static_cast<uint32_t>(k), std::cref(o), std::ref(*runs[k]));
    writers.emplace_back(WriteFlow, std::ref(*flows[k]), static_cast<uint32_t>(k), std::cref(o), std::ref(*runs[k]));
  }
  for (auto& t : writers) t.join();
  const int64_t sendEnd = MonotonicNanos();
  // Late echoes: wait until each flow has every answer back or the drain time passed.
  const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::nanoseconds(o.drain.Nanos());
  for (size_t k = 0; k < flows.size(); ++k) {
    FlowRun& r = *runs[k];
    {
      std::unique_lock l(r.mu);
      // drainEnd is shared, so the drain time bounds the wait for all flows together, not for each
      // one.
      r.cv.wait_until(l, drainEnd, [&] { return r.received.load() >= r.sent.load(); });
    }
    (void)flows[k]->SetReadDeadline(base::SystemClock().Now());
  }
  for (auto& t : readers) t.join();
  for (auto& f : flows) (void)f->Close();
  const double cpu = CpuSecondsNow() - cpu0;

  bool ok = openErr.empty();
  nlohmann::json perFlow = nlohmann::json::array();
  uint64_t sent = 0, delivered = 0, deliveredBytes = 0, lost = 0, dups = 0, corrupted = 0;
  int64_t lastReceive = t0;
  std::vector<double> allOwd;
  for (size_t k = 0; k < runs.size(); ++k) {
    FlowRun& r = *runs[k];
    const uint64_t fs = r.sent.load();
    // Repeats are kept out of delivered, so they cannot hide a loss: 1000 sent with 990 distinct
    // and 5 repeated echoes is 10 lost.
    const uint64_t fl = fs - r.delivered;
    // Loss and duplicates are results and leave ok alone; damaged or foreign messages and write
    // errors clear it.
    ok = ok && r.corrupted == 0 && r.foreign == 0 && r.err.empty();
    sent += fs;
    delivered += r.delivered;
    deliveredBytes += r.deliveredBytes;
    lost += fl;
    dups += r.duplicated;
    corrupted += r.corrupted + r.foreign;
    lastReceive = std::max(lastReceive, r.lastReceive);
    // Delays are pooled because overall percentiles cannot be worked out from those of the flows.
    allOwd.insert(allOwd.end(), r.owdMs.begin(), r.owdMs.end());
    perFlow.push_back({{"flow", flows[k]->FlowID()},
                       {"sent", fs},
                       {"delivered", r.delivered},
                       {"lost", fl},
                       {"duplicated", r.duplicated},
                       {"corrupted", r.corrupted + r.foreign},
                       {"owd_ms", Distribution(r.owdMs)},
                       {"rtt_ms", Distribution(r.rttMs)},
                       {"error", r.err}});
  }
  // The span runs to the last echo, but not past the drain of a run that lost messages.
  const double secs = std::max(1e-9, (std::max(sendEnd, lastReceive) - t0) / 1e9);
  rusage u{};
  // The peak memory is that of the process since it started, not of this run alone.
  getrusage(RUSAGE_SELF, &u);
  return {{"ok", ok},
          {"open_error", openErr},
          {"flows", perFlow},
          {"sent", sent},
          {"delivered", delivered},
          {"lost", lost},
          {"duplicated", dups},
          {"corrupted", corrupted},
          {"loss_ratio", sent ? static_cast<double>(lost) / sent : 0.0},
          {"owd_hist_ms", Histogram(allOwd)},
          {"owd_ms", Distribution(allOwd)},
          {"seconds", secs},
          {"msgs_per_s", delivered / secs},
          {"mbps", deliveredBytes * 8.0 / secs / 1e6},
          {"cpu_seconds", cpu},
          {"cpu_seconds_per_million_msgs", delivered ? cpu / (delivered / 1e6) : 0.0},
          {"max_rss_kb", u.ru_maxrss}};
}

}  // namespace mpq
