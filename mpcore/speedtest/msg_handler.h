// The probe message handler of one probe connection: numbers the probes per probe address,
// keeps the unanswered ones, matches echoed replies to round-trip times, declares old probes
// lost, keeps statistics per address, picks the best address and hands every result on as a
// sample (to the observers) and as a MetricOutput (to the notifier).
//
// Lock order: the connection's lock, then the handler's, then an observer list's. The handler
// never calls into the connection while holding its own lock; what it needs of the
// connection (the best address) is read before.
//
// A reply from a source other than the address it is expected from re-targets the
// connection only when its ID matches a probe still outstanding to that source (ordinary
// probes) or to the configured T2ACC address (T2ACC probes); any other reply from elsewhere
// is logged and dropped, so a stray sender can neither move the probes nor inject samples.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/timer.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/metric_message.h"
#include "mpcore/speedtest/observer.h"
#include "mpcore/speedtest/probe_stats.h"

namespace corvane::speedtest {

// One probe result for the front end.
struct MetricOutput {
  int AccMode = 0;
  std::string ConnName;
  int IfType = 0;
  int64_t Timestamp = 0;  // send time, Unix milliseconds
  std::string LocalAddr;
  std::string PublicAddr;
  std::string RemoteAddr;
  int64_t Rtt = 0;  // whole milliseconds; 60000 for a lost probe
  bool operator==(const MetricOutput&) const = default;
};
BASE_GO_RECORD(MetricOutput, AccMode, ConnName, IfType, Timestamp, LocalAddr, PublicAddr,
               RemoteAddr, Rtt)

inline constexpr int64_t kLostOutputRtt = 60000;
inline constexpr uint64_t kNoBestStartMsgID = 10000;

// What the handler needs of its probe connection.
class MetricConnection {
 public:
  virtual ~MetricConnection() = default;
  virtual std::string GetConnName() const = 0;
  virtual std::string GetConnMode() const = 0;
  virtual int GetIfType() const = 0;
  virtual std::string LocalAddrText() const = 0;
  virtual std::string BestProbeAddr() const = 0;
  // Both may call back into the handler.
  virtual void SetBestRemoteAddr(const std::string& addr) = 0;
  virtual void SetT2AccProbeAddr(const std::string& addr) = 0;
};

struct MetricMsgMetadata {
  uint64_t ID = 0;
  base::WallTime Timestamp;  // send time on the wall clock (outputs)
  base::Time SentMono;       // send time on the monotonic clock (the loss sweep)
  base::Duration RTT;
};

struct MessageStats {
  MsgTotalStats Total;
};

struct ReceivedMessage {
  base::WallTime RcvTime;
  std::string RemoteAddr;
  MetricMessage Message;
  std::string PublicAddr;
};

class MsgHandler {
 public:
  using OutputSink = std::function<void(const MetricOutput&)>;

  MsgHandler(MetricConnection& conn, base::Clock& clock, const MsgCheckConfig& cfg,
             OutputSink outputs = nullptr);

  void AttachObserver(std::shared_ptr<Observer> o);
  void AttachT2AccObserver(std::shared_ptr<Observer> o);
  void DetachObserver(const std::string& name);
  // Re-arms one of the connection's loss timers to fire after DetectTimeout.
  void DetectMetricMsgTimeout(base::Timer& t) const { t.Reset(clock_.Now() + cfg_.DetectTimeout); }
  uint64_t GenerateMsgID(const std::string& addr);
  std::optional<MessageStats> GetStats(const std::string& addr) const;
  // The loss sweep of one address; `best` is the connection's best address, read by the
  // caller before it calls in.
  void OnMsgSentCheck(const std::string& addr, const std::string& best);
  std::string SelectBestProbeAddr() const;
  // Waits while the queue is full; false once `ctx` has ended.
  bool SendReceivedMsgToWorker(ReceivedMessage m, base::Context& ctx);
  void SetNormalProbeStartMsgID(const std::string& addr);
  void SetProbeAddrs(const std::vector<std::string>& addrs);
  void SetT2AccProbeAddr(const std::string& addr);
  // Runs the receive worker until `ctx` ends.
  void StartReceivedMsgWorker(base::Context& ctx);
  void WriteMsgHandler(const std::string& addr, const MetricMsgMetadata& m,
                       const std::string& best);

  // One reply, as the worker handles it.
  void HandleReceived(const ReceivedMessage& m);
  uint64_t NormalProbeStartMsgID() const;
  std::string T2AccProbeAddr() const;

 private:
  struct ProbeMsgInfo {
    uint64_t idGenerator = 1;
    std::list<MetricMsgMetadata> msgHistory;
    MessageStats msgStats;
  };

  ProbeMsgInfo& RecordLocked(const std::string& addr, const char* what);
  // The samples and outputs of the probes it declares lost, to be handed on unlocked.
  struct LostProbe {
    bool t2 = false;
    MetricOutput output;
  };
  void SweepLocked(const std::string& addr, const std::string& best, std::vector<LostProbe>& lost);
  void ReportLost(const std::vector<LostProbe>& lost) const;
  bool OutstandingLocked(const std::string& addr, uint64_t id) const;
  void UpdateStatsLocked(const std::string& addr, uint64_t id, base::Duration rtt);
  MetricOutput Output(bool t2, int64_t send_ms, const std::string& public_addr,
                      const std::string& remote, int64_t rtt_ms) const;
  void Emit(const MetricOutput& o) const;

  MetricConnection& conn_;
  base::Clock& clock_;
  const MsgCheckConfig cfg_;
  OutputSink outputs_;
  base::Chan<ReceivedMessage> queue_{8};
  ConcreteSubject notifier_;
  ConcreteSubject t2_notifier_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, ProbeMsgInfo> probe_addrs_;
  std::string t2_addr_;
  uint64_t start_id_ = kNoBestStartMsgID;
};

}  // namespace corvane::speedtest
