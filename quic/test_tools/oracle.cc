/*
 * Runs reference programs in Go, Python and Node as child processes and collects what they print.
 * The RunGo, BuildGo, RunPython and RunNode wrappers each build an argument list around an
 * interpreter path and hand it to RunProcess, which forks, feeds the input, drains both outputs
 * and reaps the child. An interpreter that is not found travels as an empty path and comes back as
 * an error result from RunProcess. OracleMissing and ProgramMissing answer beforehand whether a
 * program can be run, with an empty string meaning yes.
 */
#include "quic/test_tools/oracle.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace quic::test_tools {
namespace {

std::string TempRoot() { return std::filesystem::temp_directory_path().string(); }

// Returns the first executable match in PATH order, or an empty string. Empty PATH entries are
// skipped, so the current directory is not searched through them.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::istringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');) {
    if (d.empty()) continue;
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// An unlinked temporary file holding `data`, positioned at its start; -1 on failure.
int InputFile(const std::string& data) {
  std::string tmpl = TempRoot() + "/corvane-stdin.XXXXXX";
  // mkstemp writes the chosen name into tmpl, which the unlink below then uses.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return -1;
  ::unlink(tmpl.c_str());
  // A write may take only part of the data, so each round resumes at `done`. A result of zero
  // counts as failure, which keeps the loop from spinning.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// A variable that is set but empty counts as unset. The user id in the fallback keeps users of one
// temporary directory apart.
std::string GoCache() {
  const char* c = std::getenv("GOCACHE");
  if (c != nullptr && *c != '\0') return c;
  return TempRoot() + "/corvane-gocache-" + std::to_string(::getuid());
}

std::vector<std::string> GoEnv() {
  return {"GO111MODULE=off", "GOPROXY=off", "GOFLAGS=", "GOCACHE=" + GoCache(),
          "GOPATH=" + TempRoot() + "/corvane-gopath-" + std::to_string(::getuid())};
}

std::string FromSource(const std::string& rel) {
  return rel.starts_with("/") ? rel : SourceDir() + "/" + rel;
}

}  // namespace

// Splits at newlines; a final newline adds no empty line, so "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> ProcessResult::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string SourceDir() {
  const char* s = std::getenv("CORVANE_SOURCE_DIR");
  return s != nullptr && *s != '\0' ? s : ".";
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& o) {
  ProcessResult r;
  // An absent interpreter ends here too, since OraclePath gives "" for it.
  if (argv.empty() || argv[0].empty()) {
    r.err = "no program to run";
    return r;
  }
  // execve does no PATH search, so a bare name is resolved here. A relative path with a slash is
  // resolved in the child, after its chdir to o.dir.
  std::string exe = argv[0].find('/') == std::string::npos ? FindOnPath(argv[0]) : argv[0];
  if (exe.empty()) {
    r.err = argv[0] + ": not found on PATH";
    return r;
  }
  int in = InputFile(o.input);
  int outPipe[2], errPipe[2];
  // O_CLOEXEC drops the original pipe ends at exec, while the dup2 copies on 1 and 2 stay open. A
  // stray copy of a write end in another child would hold back end of file.
  if (in < 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    if (in >= 0) ::close(in);
    r.err = "cannot set up the child's input or output";
    return r;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(in);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    r.err = "cannot set up the child's output";
    return r;
  }
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  // Each entry replaces an earlier one of the same name, so the last wins: "A=1" then "A=2" leaves
  // "A=2". The "=" in the prefix keeps "GO" from erasing "GOCACHE=...".
  for (const auto& kv : o.env) {
    std::string name = kv.substr(0, kv.find('='));
    std::erase_if(envStore, [&](const std::string& s) { return s.starts_with(name + "="); });
    envStore.push_back(kv);
  }
  std::vector<char*> envp, args;
  // These pointers reach into the strings of envStore and argStore, so neither vector may change
  // from here until the exec.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore(argv);
  for (auto& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // A failed chdir or exec shows up as exit status 127. _exit leaves the exit handlers and stdio
    // buffers inherited from the parent alone.
    if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) ::_exit(127);
    ::execve(exe.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    r.err = "fork failed";
    return r;
  }
  // Both outputs are drained together so a chatty child cannot block on a full pipe.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  // Ends once both pipes reach end of file, so a descendant that keeps an output open prolongs the
  // run.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error events go to read as well, which reports the end or the failure.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Descriptors are left open here only when poll itself failed.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // An exit code is passed on as it is; a child killed by a signal gives -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string OraclePath(OracleKind kind) {
  switch (kind) {
    case OracleKind::kGo:
      return FindOnPath("go");
    case OracleKind::kPython:
      return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "";
    case OracleKind::kNode:
      return FindOnPath("node");
  }
  return "";
}

bool OraclesRequired() {
  const char* v = std::getenv("CORVANE_REQUIRE_ORACLES");
  return v != nullptr && std::string_view(v) == "1";
}

std::string OracleMissing(OracleKind kind) {
  if (kind == OracleKind::kPython && !OraclePath(kind).empty()) {
    // The import is tried once per process and the answer kept, as each try starts an interpreter.
    static const bool has_cryptography =
        RunProcess({OraclePath(kind), "-c", "import cryptography"}).ok();
    if (!has_cryptography) {
      return "the python oracle's cryptography package is missing (/usr/bin/python3 -c "
             "'import cryptography' failed)";
    }
  }
  if (!OraclePath(kind).empty()) return "";
  switch (kind) {
    case OracleKind::kGo:
      return "the go oracle is missing (go not on PATH)";
    case OracleKind::kPython:
      return "the python oracle is missing (/usr/bin/python3)";
    case OracleKind::kNode:
      return "the node oracle is missing (node not on PATH)";
  }
  return "unknown oracle";
}

std::string ProgramMissing(const std::string& name) {
  if (!FindOnPath(name).empty()) return "";
  return "the reference program " + name + " is missing (not on PATH)";
}

ProcessResult RunGo(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& o) {
  std::vector<std::string> argv = {OraclePath(OracleKind::kGo), "run", FromSource(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts = o;
  std::vector<std::string> env = GoEnv();
  // The caller's variables come after the defaults, so RunProcess lets them win.
  env.insert(env.end(), o.env.begin(), o.env.end());
  opts.env = env;
  // Outside the source tree, so no go.mod above the program is consulted.
  if (opts.dir.empty()) opts.dir = TempRoot();
  return RunProcess(argv, opts);
}

// The build runs in the temporary directory, so a relative `out` lands there.
ProcessResult BuildGo(const std::string& program, const std::string& out) {
  ProcessOptions opts;
  opts.env = GoEnv();
  opts.dir = TempRoot();
  return RunProcess({OraclePath(OracleKind::kGo), "build", "-o", out, FromSource(program)}, opts);
}

ProcessResult RunPython(const std::string& script, const std::vector<std::string>& args,
                        const ProcessOptions& o) {
  std::vector<std::string> argv = {OraclePath(OracleKind::kPython), FromSource(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, o);
}

// Unlike in RunGo and RunPython, `script` is the program text itself, not a path.
ProcessResult RunNode(const std::string& script, const std::vector<std::string>& args,
                      const ProcessOptions& o) {
  std::vector<std::string> argv = {OraclePath(OracleKind::kNode), "-e", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, o);
}

}  // namespace quic::test_tools
