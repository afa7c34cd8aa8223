// controlcheck: drives the control plane's outside exchanges one at a time, for the tests that
// run them against stand-ins on 127.0.0.1. Each command prints one JSON object on stdout.
//
//   controlcheck report TOPIC ENDPOINT MESSAGE     one monitoring report (empty = defaults)
//   controlcheck report-burst N                    N reports through the sender pool
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "mpcore/service/report_sender.h"
#include "mpcore/service/send_message.h"
#include "mpcore/utils/https_post.h"

namespace {

using nlohmann::ordered_json;

int Print(const ordered_json& j) {
  std::puts(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
  return 0;
}

std::string ErrText(const base::Error& e) { return e ? e.Text() : ""; }

int Usage() {
  std::fputs("usage: controlcheck report TOPIC ENDPOINT MESSAGE | report-burst N\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::utils::InitHttps();
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return Usage();
  const auto start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  if (a[0] == "report" && a.size() == 4) {
    base::Error e = corvane::service::SendMessage(a[1], a[2], a[3]);
    return Print({{"error", ErrText(e)}, {"elapsed_ms", elapsedMs()}});
  }
  if (a[0] == "report-burst" && a.size() == 2) {
    int n = std::stoi(a[1]);
    uint64_t dropped = 0;
    int64_t postMs = 0;
    {
      corvane::service::ReportSender sender(
          [](const std::string& t, const std::string& e, const std::string& m) {
            return corvane::service::SendMessage(t, e, m);
          });
      auto f = sender.AsReportFunc();
      for (int i = 0; i < n; ++i) (void)f("", "", "burst " + std::to_string(i));
      postMs = elapsedMs();
      dropped = sender.Dropped();
    }
    return Print({{"dropped", dropped}, {"post_ms", postMs}, {"elapsed_ms", elapsedMs()}});
  }
  return Usage();
}
