#include "quic/report_varnel.h"

#include <mutex>

namespace quic {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<ReportVarnelHandler> handler;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: sessions may report during exit
  return *r;
}

}  // namespace

void RegisterReportVarnelHandler(std::shared_ptr<ReportVarnelHandler> handler) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.handler = std::move(handler);
}

void ReportVarnel(const std::string& text) {
  std::shared_ptr<ReportVarnelHandler> h;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    h = r.handler;
  }
  // Called outside the registry lock so a handler may itself register.
  if (h) h->ReportVarnel(text);
}

}  // namespace quic
