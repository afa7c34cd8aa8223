// The core task: one core start from a copy of the configuration. It builds the client core's
// configuration, calls StartInstance until the core runs or the task gives up, registers again
// when the gateway is full, and opens the SOCKS5 listener. StopMultiPathCore is the stop half.
//
// Every start the service loop accepts gets a generation. The running flag, the instance slot
// and the SOCKS5 listener are written only by the task of the current generation: a task whose
// start was stopped (its token cancelled, or a newer generation begun) stops the Instance it
// made itself, opens no listener and leaves the flag alone. A new task waits for the previous
// one to end before its first attempt, so two tasks never share the process's session pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/latch.h"
#include "mpcore/accstart/core_slots.h"
#include "mpcore/cmd/client_config.h"
#include "mpcore/core_config.h"
#include "mpcore/instance.h"
#include "mpcore/register/register.h"
#include "quic/config.h"

namespace corvane::accstart {

struct QuicServerAddrs {
  std::vector<std::string> addrs;           // resolved "ip:port", in list order
  std::map<std::string, float> weights;     // keyed by the host:port text as written
};

base::Result<QuicServerAddrs> getQuicServerAddrs(const cmd::ClientConfig& cfg);
base::Result<std::map<std::string, quic::PathAttrs>> parseAggregatedPathAttrs(
    const std::string& ifNames);

// The core configuration of one attempt. `report` becomes the report callback.
core::Config BuildCoreConfig(const cmd::ClientConfig& cfg, const QuicServerAddrs& servers,
                             const std::map<std::string, quic::PathAttrs>& ifaces,
                             core::SendMessageFunc report);

// The close hook handed to StartInstance: a session closed by the controller ends the process.
void CoreCloseHook(base::Error err);

// What the core task calls outside itself; the product uses the defaults, tests replace them.
struct CoreTaskDeps {
  std::function<base::Result<std::shared_ptr<core::Instance>>(core::Config, core::CloseHook)>
      startInstance;  // core::StartInstance
  std::function<base::Error(const std::shared_ptr<core::Instance>&)> stopInstance;  // ->Stop()
  core::SendMessageFunc report;  // none: reports are dropped
  // Registration of the "gateway max" case: register_::Register with the environment's
  // endpoints, no registration cache and without the recommended-access-point switch.
  std::function<register_::RegisterOutcome(const std::vector<std::string>& endpoints,
                                           const std::string& request)>
      reRegister;
  base::Clock* clock = nullptr;  // the retry pauses; SystemClock() when null
};
// Installs the dependencies (unset members keep their defaults); before the first start.
void SetCoreTaskDeps(CoreTaskDeps deps);
// Sets the report callback unless one is installed already.
void SetCoreTaskDefaultReport(core::SendMessageFunc report);

// One accepted start request.
struct CoreStart {
  uint64_t generation = 0;
  base::ContextPtr ctx;                    // cancelled by the stop sequence
  std::shared_ptr<StartOutcome> outcome;   // null when nobody waits
  std::shared_ptr<base::Latch> previousDone;  // the task before this one
  std::shared_ptr<base::Latch> done = std::make_shared<base::Latch>();
};

bool IsRunning();
// The service loop's test-and-set: null while a core runs or starts (the request is ignored);
// otherwise sets the running flag and begins a new generation with a fresh token.
std::shared_ptr<CoreStart> BeginCoreStart(std::shared_ptr<StartOutcome> outcome);

// The core task: runs startMultiPathCore and hands its outcome to the request's slot.
void StartMultiPathCore(std::shared_ptr<CoreStart> start, cmd::ClientConfig cfg);
base::Error startMultiPathCore(const CoreStart& start, cmd::ClientConfig& cfg);
// Stops the running Instance, closes the SOCKS5 listener and clears the running flag.
void StopMultiPathCore();

// The SOCKS5 listener of the running core ("" when none), for tests and texts.
std::string Socks5ListenAddr();

}  // namespace corvane::accstart
