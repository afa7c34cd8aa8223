// Path 0's loss alarm, run by the event loop while path 0 is the only enabled path.
//
// Path 0's task never arms a timer, and the 100 ms ACK step only judges packets below the
// largest acknowledged. A lost tail (or the lost acknowledgement of it) then had nothing left
// to recover it: no tail-loss probe, no retransmission time-out, and the session waited for
// good. The loop owns the alarm here, beside its own timer, so no other task touches it.
#include "quic/path.h"
#include "quic/session.h"

namespace quic {

bool Session::Path0RunsAlarm() const {
  // The enabled set changes only on this loop (and at set-up, before it starts). A closed path
  // is no longer open, so a freed path's handlers are never reached.
  return loopPath0_ && loopPath0_->Open() && IsUsable(loopPath0_->State()) &&
         pathSet_.EnabledCountOnLoop() <= 1;
}

base::Time Session::WithPath0Alarm(base::Time deadline) {
  if (!Path0RunsAlarm()) return deadline;
  base::Time alarm = loopPath0_->SentPacketHandler().GetAlarmTimeout();
  if (alarm.IsZero()) return deadline;
  // An alarm still in the past after it ran would fire on every pass: the same floor as a
  // path timer's, counted from the last run, so a stream of events cannot push it away.
  const base::Time floor = path0AlarmRun_ + kPathTimerMin;
  if (alarm.Before(floor)) alarm = floor;
  return deadline.IsZero() || alarm.Before(deadline) ? alarm : deadline;
}

void Session::MaybeRunPath0Alarm(base::Time now) {
  if (!Path0RunsAlarm()) return;
  const base::Time alarm = loopPath0_->SentPacketHandler().GetAlarmTimeout();
  if (alarm.IsZero() || now.Before(alarm) || now.Before(path0AlarmRun_ + kPathTimerMin)) return;
  path0AlarmRun_ = now;
  loopPath0_->CountAlarm();
  (void)loopPath0_->SentPacketHandler().OnAlarm();
  ApplyPendingRTOEffects();
}

}  // namespace quic
