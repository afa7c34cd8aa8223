/*
 * Connects the command dispatcher to the running process. SlotCliCore looks up the shared slots
 * for each request and wraps the Instance it finds in a SlotInstance, which passes every call
 * straight on. Only the profiling port is stored, and it is const, so concurrent connection tasks
 * share no changing state in the adapter.
 */
#include "mpcore/cmd/clisock/cli_core.h"

#include "mpcore/accstart/core_slots.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/utils/conn_tasks.h"

namespace corvane::clisock {
namespace {

class SlotInstance final : public CliInstance {
 public:
  explicit SlotInstance(std::shared_ptr<core::Instance> i) : inst_(std::move(i)) {}
  std::string Dump(std::string_view kind, std::string_view filter) override {
    return inst_->Dump(kind, filter);
  }
  std::string DumpRules() override { return inst_->DumpRules(); }
  std::string ShowConfig() override { return inst_->ShowConfig(); }
  base::Error Stop() override { return inst_->Stop(); }

 private:
  // Shared ownership keeps this Instance alive until the command ends, even if the slot is
  // replaced meanwhile.
  std::shared_ptr<core::Instance> inst_;
};

class SlotCliCore final : public CliCore {
 public:
  explicit SlotCliCore(int profilingPort) : profilingPort_(profilingPort) {}
  std::shared_ptr<CliInstance> Instance() override {
    auto i = accstart::CurrentInstance();
    if (!i) return nullptr;
    return std::make_shared<SlotInstance>(std::move(i));
  }
  std::shared_ptr<speedtest::MetricServer> MetricServer() override {
    return accstart::CurrentMetricServer();
  }
  std::string GatewayList() override {
    auto c = accstart::LaunchConfig();
    // Without a launch configuration the list text is empty.
    return c ? c->Server : std::string();
  }
  std::string MetricConfigText() override { return speedtest::GetMetricConfig(); }
  int ProfilingPort() override { return profilingPort_; }
  void Go(const std::string& name, std::function<void()> fn) override {
    utils::SpawnDetached(name, std::move(fn));
  }

 private:
  const int profilingPort_;
};

}  // namespace

std::shared_ptr<CliCore> NewProcessCliCore(int profilingPort) {
  return std::make_shared<SlotCliCore>(profilingPort);
}

}  // namespace corvane::clisock
