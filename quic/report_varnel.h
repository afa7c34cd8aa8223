// The process-wide hook through which sessions report path-state lines. The client core
// installs its handler at every start while sessions of an earlier start may still be
// reporting, so the handler is held by shared ownership and swapped under a small lock of its
// own; reporting never takes a lock of the QUIC layer.
#pragma once

#include <memory>
#include <string>

namespace quic {

class ReportVarnelHandler {
 public:
  virtual ~ReportVarnelHandler() = default;
  // Receives one path diagnostic line on the reporting session's event loop, possibly while
  // that session holds its paths lock: it must return at once and take no QUIC lock.
  virtual void ReportVarnel(const std::string& text) = 0;
};

// Installs the handler (null removes it).
void RegisterReportVarnelHandler(std::shared_ptr<ReportVarnelHandler> handler);

// Hands the text to the registered handler on the calling task; without one, nothing.
void ReportVarnel(const std::string& text);

}  // namespace quic
