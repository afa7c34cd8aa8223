/*
 * Serves diagnostics pages over a small HTTP listener and logs a periodic statistics line.
 * StartPProf starts the statistics loop and then blocks in Serve, which hands accepted connections
 * to tasks of their own. Such a task reads one request head, has PProfPage choose the response,
 * writes it and closes. Close sets closed_ before it closes the listener, so that Serve can tell a
 * requested stop from an accept failure.
 */
#include "mpcore/utils/pprof_server.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace corvane::utils {
namespace {

// A file that cannot be opened gives an empty string.
std::string PProfFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "tid name" for every thread of the process.
std::string PProfThreads() {
  std::vector<std::pair<long, std::string>> threads;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread may end between the listing and this read; it is then still listed, with an empty
      // name.
      std::string comm = PProfFile(std::string("/proc/self/task/") + e->d_name + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      threads.emplace_back(std::strtol(e->d_name, nullptr, 10), comm);
    }
    closedir(d);
  }
  // Pairs sort by the numeric tid first, so 9 comes before 10.
  std::sort(threads.begin(), threads.end());
  std::string out = base::Sprintf("threads: %d\n\n", threads.size());
  for (const auto& [tid, name] : threads) out += base::Sprintf("%d %s\n", tid, name);
  return out;
}

// The links are relative and resolve only under the trailing slash. A page added to PProfPage
// needs its entry here too.
const char kPProfIndex[] =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>/debug/pprof/</p>\n"
    "<ul>\n"
    "<li><a href=\"memstats\">memstats</a>: allocator figures and collections</li>\n"
    "<li><a href=\"status\">status</a>: /proc/self/status</li>\n"
    "<li><a href=\"threads\">threads</a>: the threads of the process</li>\n"
    "</ul>\n"
    "</body></html>\n";

// The request line's method and path of `head`, or false when it is no HTTP request.
bool PProfRequestLine(const std::string& head, std::string& method, std::string& path) {
  const size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  const size_t a = line.find(' ');
  // Without a first space, b becomes npos as well. For "GET /debug/pprof/?x=1 HTTP/1.1", a is 3
  // and b is 21, and the path is later cut at the '?' to "/debug/pprof/".
  const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  method = line.substr(0, a);
  path = line.substr(a + 1, b - a - 1);
  // The method and path are already set here, so they may hold text even when the result is false.
  if (line.compare(b + 1, 5, "HTTP/") != 0) return false;
  const size_t q = path.find('?');
  if (q != std::string::npos) path.resize(q);
  return !path.empty() && path[0] == '/';
}

// A status without a case here is sent with the reason "Error".
const char* PProfStatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

void PProfServeConn(base::net::Conn& c) {
  // Both deadlines are set once, not per read: a client that sends byte by byte gains no time, and
  // the response must be written within the same ten seconds.
  c.SetReadDeadline(base::SystemClock().Now() + PProfServer::kHeadTimeout);
  c.SetWriteDeadline(base::SystemClock().Now() + PProfServer::kHeadTimeout);
  std::string head;
  uint8_t buf[2048];
  // The whole head is searched each time because the blank line may be split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Keeps a head whose blank line never comes from growing without end; the connection task then
    // closes without an answer.
    if (head.size() > PProfServer::kMaxHead) return;
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return;
    head.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string method, path;
  PProfResponse r;
  if (!PProfRequestLine(head, method, path)) {
    r.status = 400;
    r.body = "400 Bad Request\n";
  } else if (method != "GET" && method != "HEAD") {
    r.status = 405;
    r.body = "405 method not allowed\n";
  } else {
    r = PProfPage(path);
  }
  std::string out =
      base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n", r.status,
                    PProfStatusText(r.status), r.contentType, r.body.size());
  if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD response keeps the Content-Length of the body it leaves out.
  if (method != "HEAD") out += r.body;
  (void)c.Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

}  // namespace

PProfResponse PProfPage(std::string_view path) {
  PProfResponse r;
  // The redirect matters for the index's relative links: without the slash, "memstats" would
  // resolve to "/debug/memstats".
  if (path == "/debug/pprof") {
    r.status = 301;
    r.location = "/debug/pprof/";
    r.body = "<a href=\"/debug/pprof/\">Moved Permanently</a>.\n";
    r.contentType = "text/html; charset=utf-8";
  } else if (path == "/debug/pprof/") {
    r.body = kPProfIndex;
    r.contentType = "text/html; charset=utf-8";
  } else if (path == "/debug/pprof/memstats") {
    const CollectionCounts c = ReadCollectionCounts();
    r.body = MemStatsText() +
             base::Sprintf("Collections: %d\nPauseTotal: %dus\n", c.count, c.pauseNs / 1000);
  } else if (path == "/debug/pprof/status") {
    r.body = PProfFile("/proc/self/status");
  } else if (path == "/debug/pprof/threads") {
    r.body = PProfThreads();
  } else {
    r.status = 404;
    r.body = "404 page not found\n";
  }
  return r;
}

std::optional<std::string> RuntimeStatsLine::Next(int threads, const CollectionCounts& now) {
  // Returns before base_ is touched. After the first collection a line comes on every call, with
  // zeros when nothing ran in between.
  if (now.count == 0) return std::nullopt;
  const uint64_t count = now.count - base_.count;
  // Subtracts in nanoseconds and divides afterwards, so only the difference is rounded down.
  const uint64_t pauseUs = (now.pauseNs - base_.pauseNs) / 1000;
  base_ = now;
  return base::Sprintf("[PProf] threads: %d, collections: %d, pause: %dus",
                       threads < 1 ? 1 : threads, count, pauseUs);
}

void RunRuntimeStats(base::Duration period) {
  RuntimeStatsLine line;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (auto text = line.Next(ProcessThreadCount(), ReadCollectionCounts())) {
      LOG_INFO("%s", *text);
    }
    // Like a ticker: the next check is one period after the last one was due.
    next += std::chrono::nanoseconds(period.Nanos());
    // A due time already past returns at once, so a late loop catches up.
    std::this_thread::sleep_until(next);
  }
}

base::Result<std::unique_ptr<PProfServer>> PProfServer::Listen(const base::net::UDPAddr& at) {
  auto l = base::net::TCPListener::Listen(at, base::SystemClock());
  if (!l.ok()) return l.error();
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<PProfServer>(new PProfServer(std::move(*l)));
}

PProfServer::~PProfServer() { Close(); }

base::Error PProfServer::Serve() {
  for (;;) {
    auto c = listener_->Accept();
    // Tested before the result, because closing the listener makes Accept fail and that must count
    // as a normal end.
    if (closed_.load(std::memory_order_acquire)) return {};
    if (!c.ok()) return c.error();
    // Shared, because the branch for a failed Spawn still needs the connection after the task's
    // closure has taken its copy.
    std::shared_ptr<base::net::TCPConn> conn(std::move(*c));
    if (!conns_.Spawn("pprof-conn", [conn] {
          PProfServeConn(*conn);
          (void)conn->Close();
        })) {
      (void)conn->Close();
    }
  }
}

void PProfServer::Close() {
  // The exchange lets only the first caller close the listener; later calls, such as the
  // destructor's, just join. Serve itself is not waited for, so whoever runs it on another task
  // must join that task before destroying the server.
  if (!closed_.exchange(true, std::memory_order_acq_rel)) (void)listener_->Close();
  conns_.JoinAll();
}

void StartPProf(int port) {
  // Started before the port is bound, so the statistics go on even when listening fails.
  SpawnDetached("pprof-stats", [] { RunRuntimeStats(base::Duration::Seconds(60)); });
  const std::string addr = base::Sprintf("127.0.0.1:%d", port);
  LOG_INFO("profiling server on %v", addr);
  auto at = base::net::UDPAddr::Parse(addr);
  if (!at.ok()) {
    LOG_ERROR("profiling server on %v err: %v", addr, at.error());
    return;
  }
  auto server = PProfServer::Listen(*at);
  if (!server.ok()) {
    LOG_ERROR("profiling server on %v err: %v", addr, server.error());
    return;
  }
  const base::Error err = (*server)->Serve();
  LOG_ERROR("profiling server on %v err: %v", addr, err);
}

}  // namespace corvane::utils
