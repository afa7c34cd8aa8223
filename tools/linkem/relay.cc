/*
 * Relays UDP between many clients and one target while applying the link model in each direction.
 * A single thread loops: send what is due, wait in ppoll for the next due time, a signal or input,
 * then read the ready sockets. Each datagram taken in is offered to its direction, and the copies
 * the model lets through wait in a heap ordered by due time. Each client has its own socket
 * towards the target, so an answer is matched to its client by the socket it came in on.
 */
#include "tools/linkem/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <queue>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace linkem {
namespace {

constexpr size_t kMaxDatagram = 65536;

// A datagram copy held until its due time. `client` is an index into the client list, which stays
// valid because that list only grows.
struct Waiting {
  base::Time due;
  uint64_t order;  // keeps equal due times in offer order
  bool up;
  int client;
  std::vector<uint8_t> data;
  // Used through std::greater to put the earliest due time on top of the priority queue.
  bool operator>(const Waiting& o) const {
    return due != o.due ? due > o.due : order > o.order;
  }
};

// Returns a bound socket, or -1 with `err` set. It must be non-blocking, because the read loops
// run until a read fails.
int UdpSocket(const base::net::UDPAddr& bindAddr, base::Error& err) {
  sockaddr_storage ss;
  socklen_t len = bindAddr.ToSockaddr(ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = base::Error::New(base::Sprintf("socket: %s", std::strerror(errno)));
    return -1;
  }
  // Asks for 8 MiB buffers. The forced options need CAP_NET_ADMIN; without it the calls fail and
  // the system's default sizes stay.
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = base::Error::New(base::Sprintf("bind %s: %s", bindAddr.String(), std::strerror(errno)));
    ::close(fd);
    return -1;
  }
  return fd;
}

void CountersObject(std::string& s, const char* name, const DirectionCounters& c) {
  s += base::Sprintf(
      "\"%s\":{\"received\":%d,\"received_bytes\":%d,\"forwarded\":%d,\"forwarded_bytes\":%d,"
      "\"dropped\":{\"queue\":%d,\"loss\":%d,\"outage\":%d,\"memory\":%d},"
      "\"duplicated\":%d,\"reordered\":%d}",
      name, c.received, c.receivedBytes, c.forwarded, c.forwardedBytes, c.droppedQueue,
      c.droppedLoss, c.droppedOutage, c.droppedMemory, c.duplicated, c.reordered);
}

}  // namespace

std::string CountersJSON(const DirectionCounters& up, const DirectionCounters& down,
                         const LatenessHistogram& lateness) {
  std::string s = "{";
  CountersObject(s, "up", up);
  s += ",";
  CountersObject(s, "down", down);
  s += base::Sprintf(",\"lateness_us\":{\"p50\":%d,\"p99\":%d,\"p999\":%d,\"max\":%d}}",
                     lateness.QuantileUs(0.5), lateness.QuantileUs(0.99),
                     lateness.QuantileUs(0.999), lateness.MaxUs());
  return s;
}

base::Error RunRelay(const RelayConfig& cfg) {
  // Wake-ups land within a microsecond of the asked time instead of the default 50 us slack.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  base::Error err;
  int listenFd = UdpSocket(cfg.listen, err);
  if (listenFd < 0) return err;

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGUSR1);
  // The signals must be blocked to be read through signalfd; otherwise they would take their
  // default action and end the process.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigFd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);

  // Different seeds keep the two directions from drawing the same sequence, while one --seed still
  // fixes both.
  LinkDirection up(cfg.up, cfg.seed), down(cfg.down, cfg.seed ^ 0x9e3779b97f4a7c15ULL);
  struct Client {
    base::net::UDPAddr addr;
    sockaddr_storage ss;
    socklen_t len;
    int fd;
  };
  std::vector<Client> clients;
  std::map<std::pair<std::vector<uint8_t>, uint16_t>, int> clientIndex;
  sockaddr_storage targetSs;
  socklen_t targetLen = cfg.target.ToSockaddr(targetSs);
  base::net::UDPAddr upstreamBind;
  upstreamBind.ip = cfg.target.ip.Is4() ? base::net::IP::V4(0, 0, 0, 0) : base::net::IP();

  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<Waiting>> line;
  std::vector<std::vector<uint8_t>> spare;  // buffers of sent datagrams, reused
  uint64_t order = 0;
  base::Clock& clock = base::SystemClock();
  const base::Time start = clock.Now();
  std::vector<base::Time> arrivals;
  std::vector<uint8_t> buf(kMaxDatagram);
  LatenessHistogram lateness;

  auto offer = [&](bool isUp, int client, const uint8_t* data, size_t n) {
    base::Time now = clock.Now();
    LinkDirection& dir = isUp ? up : down;
    arrivals.clear();
    dir.Offer(now, now - start, n, arrivals);
    for (base::Time t : arrivals) {
      // Checked for each copy, so a duplicate can keep its first copy and lose its second.
      if (line.size() >= cfg.maxWaiting) {
        dir.Counters().droppedMemory++;
        continue;
      }
      std::vector<uint8_t> copy;
      if (!spare.empty()) {
        copy = std::move(spare.back());
        spare.pop_back();
      }
      copy.assign(data, data + n);
      line.push(Waiting{t, order++, isUp, client, std::move(copy)});
    }
  };

  bool stop = false;
  base::Error result;
  while (!stop) {
    base::Time now = clock.Now();
    while (!line.empty() && line.top().due <= now) {
      // top() gives a const reference, hence the cast. Moving empties only the data; due and order
      // keep their values, so pop() can still compare entries correctly.
      Waiting w = std::move(const_cast<Waiting&>(line.top()));
      line.pop();
      const Client& c = clients[w.client];
      // Answers leave through the listening socket, so the client sees them come from the port it
      // sent to.
      ssize_t r = w.up ? ::send(c.fd, w.data.data(), w.data.size(), 0)
                       : ::sendto(listenFd, w.data.data(), w.data.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&c.ss), c.len);
      lateness.Add(now - w.due);
      if (r >= 0) {
        DirectionCounters& k = w.up ? up.Counters() : down.Counters();
        k.forwarded++;
        k.forwardedBytes += w.data.size();
      }
      if (spare.size() < 1024) spare.push_back(std::move(w.data));
    }
    if (cfg.duration.Nanos() > 0 && now - start >= cfg.duration) break;

    // Rebuilt on each pass because clients may have been added: entry 0 is the signals, 1 the
    // listening socket, and 2 + i client i.
    std::vector<pollfd> fds;
    fds.push_back({sigFd, POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    timespec ts{};
    timespec* tsp = nullptr;
    base::Time wake;
    bool haveWake = false;
    if (!line.empty()) {
      wake = line.top().due;
      haveWake = true;
    }
    if (cfg.duration.Nanos() > 0) {
      base::Time end = start + cfg.duration;
      if (!haveWake || end < wake) wake = end;
      haveWake = true;
    }
    if (haveWake) {
      // The clock is read again because the sends took time. A negative timeout would make ppoll
      // fail, so an overdue wake-up becomes 0.
      int64_t ns = (wake - clock.Now()).Nanos();
      if (ns < 0) ns = 0;
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
    int n = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Error::New(base::Sprintf("poll: %s", std::strerror(errno)));
      break;
    }
    if (n == 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sigFd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGUSR1) {
          std::printf("%s\n", CountersJSON(up.Counters(), down.Counters(), lateness).c_str());
          std::fflush(stdout);
        } else {
          stop = true;
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        sockaddr_storage from;
        socklen_t fromLen = sizeof from;
        ssize_t r = ::recvfrom(listenFd, buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        // An empty datagram gives 0 and is relayed like the others; a negative result ends the
        // loop, normally because nothing is left to read.
        if (r < 0) break;
        auto addr = base::net::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
        if (!addr) continue;
        auto key = std::make_pair(addr->ip.To16().ToBytes(), addr->port);
        auto it = clientIndex.find(key);
        int idx;
        if (it != clientIndex.end()) {
          idx = it->second;
        } else {
          // Datagrams from new clients over the limit go no further and do not reach the counters.
          if (clients.size() >= cfg.maxClients) continue;
          int fd = UdpSocket(upstreamBind, err);
          if (fd < 0) continue;
          // Connecting limits this socket to datagrams from the target and lets the send loop use
          // plain send.
          if (::connect(fd, reinterpret_cast<sockaddr*>(&targetSs), targetLen) != 0) {
            ::close(fd);
            continue;
          }
          clients.push_back(Client{*addr, from, fromLen, fd});
          idx = static_cast<int>(clients.size()) - 1;
          clientIndex.emplace(key, idx);
        }
        offer(true, idx, buf.data(), static_cast<size_t>(r));
      }
    }
    // Clients added just above have no entry in fds yet, so the second bound leaves them for the
    // next pass.
    for (size_t i = 0; i < clients.size() && 2 + i < fds.size(); ++i) {
      if (!(fds[2 + i].revents & POLLIN)) continue;
      for (;;) {
        ssize_t r = ::recv(clients[i].fd, buf.data(), buf.size(), 0);
        if (r < 0) break;
        offer(false, static_cast<int>(i), buf.data(), static_cast<size_t>(r));
      }
    }
  }
  std::printf("%s\n", CountersJSON(up.Counters(), down.Counters(), lateness).c_str());
  std::fflush(stdout);
  for (const Client& c : clients) ::close(c.fd);
  ::close(listenFd);
  ::close(sigFd);
  return result;
}

}  // namespace linkem
