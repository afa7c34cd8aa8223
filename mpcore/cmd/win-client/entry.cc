#include "mpcore/cmd/win-client/entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/flag_set.h"
#include "base/log.h"
#include "mpcore/cmd/config_files.h"
#include "mpcore/cmd/version.h"

namespace corvane::cmd {

ParsedCommandLine ParseCommandLine(const std::string& program, std::span<const std::string> args,
                                   bool profiling) {
  ParsedCommandLine out;
  base::FlagSet fs(program);
  DefineClientFlags(fs, out.config, out.entry, profiling);
  switch (fs.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      out.stderrText = fs.Usage();
      out.exitCode = 0;
      break;
    case base::FlagSet::Outcome::kError:
      out.stderrText = fs.ErrorText() + "\n" + fs.Usage();
      out.exitCode = 2;
      break;
  }
  return out;
}

int RunEntry(int argc, char** argv) {
  const char* prof = std::getenv("PROFILING");
  const bool profiling = prof != nullptr && *prof != '\0';
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedCommandLine cl = ParseCommandLine(argc > 0 ? argv[0] : "corvane", args, profiling);
  if (cl.exitCode >= 0) {
    base::WriteAllFd(2, cl.stderrText);
    return cl.exitCode;
  }
  ClientConfig& cfg = cl.config;
  base::initLogOutput(cfg.DisableLogFile);
  if (!cl.entry.ExtConfigPath.empty()) cfg.ExtendedConfig = ReadExtendedConfig(cl.entry.ExtConfigPath);
  if (!cl.entry.MetricConfigPath.empty()) {
    cfg.MetricConfig = ReadMetricConfig(cl.entry.MetricConfigPath);
  }
  const std::string version = VersionText();
  if (cl.entry.PrintVersion) {
    base::WriteAllFd(1, base::Sprintf("Version - %s\n", version));
    base::ProcessLogger().WaitIdle();
    return 0;
  }
  cfg.Version = version;
  cfg.IsAssignServer = !cfg.Server.empty();
  // The core start (registration, scheduler settings, service loop) joins here.
  LOG_FATAL("[MainProcess] Start core failed: %v",
            base::Error::New("the core start is not part of this build yet"));
}

}  // namespace corvane::cmd
