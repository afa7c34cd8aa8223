/*
 * Drives the process-wide reporting hook with a handler that stores the lines it gets and the
 * threads they came on, first from one thread, then with three threads reporting while the main
 * one swaps handlers. Both tests finish by installing null, because the registration outlives a
 * test.
 */
#include "quic/report_varnel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace quic {
namespace {

class Recorder : public ReportVarnelHandler {
 public:
  void ReportVarnel(const std::string& text) override {
    // Reports run outside the registry lock, so two threads can be in here at once.
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(text);
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

TEST(ReportVarnel, GoesToTheRegisteredHandlerOnTheCallingTask) {
  RegisterReportVarnelHandler(nullptr);
  ReportVarnel("dropped");
  auto r = std::make_shared<Recorder>();
  RegisterReportVarnelHandler(r);
  ReportVarnel("a");
  ReportVarnel("b");
  RegisterReportVarnelHandler(nullptr);
  ReportVarnel("c");
  EXPECT_EQ(r->lines, (std::vector<std::string>{"a", "b"}));
  for (auto id : r->threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// The core installs a new handler at every start while sessions of the last start report.
TEST(ReportVarnel, ReRegisteringWhileOthersReport) {
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  RegisterReportVarnelHandler(a);
  std::vector<std::thread> reporters;
  for (int t = 0; t < 3; ++t) {
    reporters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) ReportVarnel("line");
    });
  }
  for (int i = 0; i < 200; ++i) RegisterReportVarnelHandler(i % 2 ? a : b);
  for (auto& t : reporters) t.join();
  RegisterReportVarnelHandler(nullptr);
  // Some handler is installed for the whole run, so the 6000 lines are split between the two
  // recorders without loss; after the joins no lock is needed to read them.
  EXPECT_EQ(a->lines.size() + b->lines.size(), 3u * 2000);
}

}  // namespace
}  // namespace quic
