// Many producers and consumers over channels, selects and contexts, with every count checked:
// each value whose send reported success arrives exactly once, and nothing else arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/latch.h"
#include "base/select.h"
#include "base/task.h"
#include "base/ticker.h"
#include "base/wait_group.h"

namespace base {
namespace {

struct Tally {
  std::vector<std::atomic<int>> seen;
  explicit Tally(size_t n) : seen(n) {}
};

// producers --Send(ctx)--> in (buffered) --relays: Select--> out --> consumers
// `out_capacity` 0 makes the second hop a hand-over.
void RunPipeline(size_t in_capacity, size_t out_capacity, bool cancel_midway) {
  constexpr int kProducers = 6, kRelays = 3, kConsumers = 4, kPer = 1500;
  Chan<int> in(in_capacity), out(out_capacity);
  auto root = Context::WithCancel(Context::Background());
  std::vector<ContextPtr> producer_ctx;
  for (int p = 0; p < kProducers; ++p) producer_ctx.push_back(Context::WithCancel(root));
  Tally tally(kProducers * kPer);
  std::vector<std::atomic<bool>> sent_ok(kProducers * kPer);
  std::atomic<int64_t> ticks{0};
  WaitGroup producers, relays;
  TaskSet tasks;

  producers.Add(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    tasks.Spawn("producer" + std::to_string(p), [&, p] {
      for (int i = 0; i < kPer; ++i) {
        int v = p * kPer + i;
        bool ok = (i % 7 == 0) ? in.TrySend(v) : in.Send(v, *producer_ctx[p]);
        sent_ok[v] = ok;
        // Producers with an odd number are cancelled halfway through in the cancel run.
        if (cancel_midway && p % 2 == 1 && i == kPer / 2) producer_ctx[p]->Cancel();
      }
      producers.Done();
    });
  }
  relays.Add(kRelays);
  for (int r = 0; r < kRelays; ++r) {
    tasks.Spawn("relay" + std::to_string(r), [&] {
      Ticker ticker(SystemClock(), kMillisecond);
      Select sel;
      const int kIn = sel.Add(in), kTick = sel.Add(ticker), kDone = sel.Add(*root);
      for (;;) {
        int i = sel.Wait();
        if (i == kDone) break;
        if (i == kTick) {
          if (ticker.Chan().TryRecv()) ++ticks;
          continue;
        }
        if (i == kIn) {
          auto v = in.TryRecv();
          if (!v) {
            if (in.IsClosed()) break;
            continue;  // another relay took it
          }
          // The root lives until the end, so this send succeeds.
          EXPECT_TRUE(out.Send(*v, *root));
        }
      }
      relays.Done();
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    tasks.Spawn("consumer" + std::to_string(c), [&] {
      while (auto v = out.Recv()) ++tally.seen[*v];
    });
  }

  producers.Wait();
  in.Close();
  relays.Wait();
  out.Close();
  tasks.JoinAll();
  root->Cancel();

  int sent = 0, received = 0;
  for (int v = 0; v < kProducers * kPer; ++v) {
    int n = tally.seen[v].load();
    ASSERT_EQ(n, sent_ok[v] ? 1 : 0) << "value " << v;
    sent += sent_ok[v] ? 1 : 0;
    received += n;
  }
  EXPECT_EQ(sent, received);
  EXPECT_GT(sent, 0);
  if (!cancel_midway) {
    // Only the try-sends may have been dropped.
    EXPECT_GE(sent, kProducers * (kPer - (kPer + 6) / 7));
  }
}

TEST(RuntimeStress, BufferedPipeline) { RunPipeline(8, 8, false); }
TEST(RuntimeStress, HandOverSecondHop) { RunPipeline(4, 0, false); }
TEST(RuntimeStress, ProducersCancelledMidway) { RunPipeline(2, 0, true); }

// Senders, receivers and closers racing on one channel, many times over.
TEST(RuntimeStress, CloseRacesWithSendersAndReceivers) {
  for (int round = 0; round < 60; ++round) {
    Chan<int> ch(round % 3);
    std::atomic<int> sent{0}, received{0};
    TaskSet tasks;
    for (int s = 0; s < 3; ++s) {
      tasks.Spawn("s", [&] {
        for (int i = 0; i < 20; ++i) {
          if (ch.Send(i)) ++sent;
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      tasks.Spawn("r", [&] {
        while (ch.Recv()) ++received;
      });
    }
    tasks.Spawn("closer", [&] { ch.Close(); });
    tasks.JoinAll();
    while (ch.TryRecv()) ++received;  // bounded by the capacity
    EXPECT_EQ(sent, received) << round;
  }
}

// Deadline waits from many threads, woken by one thread advancing a manual clock.
TEST(RuntimeStress, ManualClockWakesManyTimedWaits) {
  ManualClock clock;
  constexpr int kWaiters = 16;
  Chan<int> never(1);
  std::atomic<int> timed_out{0};
  TaskSet tasks;
  for (int w = 0; w < kWaiters; ++w) {
    Time deadline = clock.Now() + kMillisecond * (w + 1);
    tasks.Spawn("w", [&, deadline, w] {
      if (w % 2) {
        if (!never.RecvUntil(deadline, clock)) ++timed_out;
      } else {
        Select sel(clock);
        sel.Add(never);
        if (sel.WaitUntil(deadline) == Select::kTimeout) ++timed_out;
      }
    });
  }
  // Advance in small steps until every waiter is done; bounded by the latest deadline.
  for (int step = 0; step < 10000 && timed_out.load() < kWaiters; ++step) {
    clock.Advance(kMillisecond);
    std::this_thread::yield();
  }
  tasks.JoinAll();
  EXPECT_EQ(timed_out, kWaiters);
}

}  // namespace
}  // namespace base
