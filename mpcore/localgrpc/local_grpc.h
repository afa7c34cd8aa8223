// The control API service: the front end's gRPC door to the rules engine, the service loop's
// start and stop queues, the metric service and the sample intake, plus the two event streams
// that carry the metric service's recommendations. Every function may be called from any
// thread; the service loop calls SetupMetrics, then StartMpCoreGrpcService, once each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "mpcore/localgrpc/event_queues.h"
#include "mpcore/localgrpc/sample_intake.h"

namespace corvane::localgrpc {

// Creates the sample intake and registers its handler with the QUIC layer at the same period.
// An interval of 0 or less leaves the intake off (getPathFlowStatistics then answers with no
// interfaces); the QUIC layer takes only positive periods.
void SetupMetrics(int64_t intervalSeconds);
// The intake SetupMetrics made; null while it is off.
std::shared_ptr<SampleIntake> CurrentSampleIntake();

// Listens on `listenAddr` ("127.0.0.1:9199"; port 0 picks a free one) without SO_REUSEPORT,
// so a second process on the same port fails here instead of taking half the calls. Returns
// the bound port once the service serves on its own threads, or the listen error. The
// service is started at most once per process.
base::Result<int> ListenMpCoreGrpcService(const std::string& listenAddr);

// As ListenMpCoreGrpcService; a failed listen ends the process through the fatal level.
void StartMpCoreGrpcService(const std::string& listenAddr);

// Ends every open call and stream at once and closes the listener; later calls do nothing.
// The event queues stay published: later recommendations fill them and are then dropped
// with the warning.
void StopMpCoreGrpcService();

}  // namespace corvane::localgrpc
