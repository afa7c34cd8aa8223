// The two-way relay of one proxied TCP connection. Each direction copies until its source ends,
// passes the end on (half-close where the connections can), then bounds the other direction
// by an idle time that every byte it moves renews, so a peer that never answers cannot hold
// both connections forever while a reply that still flows is relayed whole.
#pragma once

#include "base/bytes.h"
#include "base/clock.h"
#include "base/net/conn.h"

namespace corvane::tunnel {

struct PipeOptions {
  // How long the second direction may go without moving a byte once the first has ended.
  base::Duration idle = base::Duration::Seconds(60);
  base::Clock* clock = nullptr;  // the connections' clock; SystemClock() when unset
  // Where each direction's copy buffer comes from and goes back to, when set (both or none):
  // every read may fill the buffer's whole length. Unset, each direction has a 20480-byte
  // buffer of its own.
  base::Bytes (*takeBuffer)() = nullptr;
  void (*giveBackBuffer)(base::Bytes&&) = nullptr;
};

// Relays origin <-> remote and returns when both directions have ended, with both closed
// (remote first).
void Pipe(base::net::Conn& origin, base::net::Conn& remote, const PipeOptions& opt = {});

}  // namespace corvane::tunnel
