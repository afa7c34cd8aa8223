// The command socket's dispatchers: one command line per connection, one raw text reply.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "mpcore/cmd/clisock/cli_core.h"

namespace corvane::clisock {

// Bounds of one connection: its line (without the line feed) and the time it may take to
// arrive, and the time the reply may take to leave. A longer line or a slower client closes
// the connection with an error logged and nothing run.
struct CliLimits {
  size_t maxLine = 64 * 1024;
  base::Duration readTimeout = base::Duration::Seconds(10);
  base::Duration writeTimeout = base::Duration::Seconds(10);
};

// The line up to and including the first line feed (the end of input ends it too, without an
// error), read in blocks of 4096 bytes; a time-out, an over-long line or another read error is
// an error. Bytes after the line feed are dropped.
base::Result<std::string> ReadCliLine(base::net::Conn& c, const CliLimits& limits);

// One line, its line feeds at the end already removed, to its reply: logs "recv msg %v" (the
// command word alone for setAccMetric, whose argument carries a password) and runs the command.
std::string ClientCliReply(CliCore& core, const std::string& line);
// The gateway side's commands over its session table.
std::string ServerCliReply(CliSessions& sessions, const std::string& line);

// Per connection: read the line, answer it, close. An empty reply writes nothing.
void handleClientCliMsg(base::net::Conn& c, CliCore& core, const CliLimits& limits = {});
void handleServerCliMsg(base::net::Conn& c, CliSessions& sessions, const CliLimits& limits = {});

}  // namespace corvane::clisock
