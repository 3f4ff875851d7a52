#include "apiclient/pacer.h"

#include <algorithm>
#include <cmath>

namespace apiclient {
namespace {

double Seconds(util::Duration d) { return std::chrono::duration<double>(d).count(); }

util::Duration FromSeconds(double s) {
  return std::chrono::duration_cast<util::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

double Pacer::RateAt(TimePoint now) const {
  if (!pacing_) return kFastest;
  // Bounded before cubing: a minute after a drop the curve is far above
  // any limit.
  const double x = std::min(60.0, Seconds(now - dropped_)) - recovery_;
  return std::clamp(top_ + growth_ * x * x * x, kSlowest, kFastest);
}

util::Duration Pacer::Delay(TimePoint now) const {
  TimePoint at = std::max(now, hold_);
  if (pacing_) at = std::max(at, next_);
  return at - now;
}

Pacer::TimePoint Pacer::Reserve(TimePoint earliest) {
  TimePoint at = std::max(earliest, hold_);
  if (pacing_) {
    at = std::max(at, next_);
    next_ = at + FromSeconds(1 / RateAt(at));
  }
  sends_[sent_ % kMeasured] = at;
  ++sent_;
  return at;
}

void Pacer::HoldUntil(TimePoint until) {
  if (until <= hold_) return;
  hold_ = until;
  hold_told_ = false;
}

util::Duration Pacer::HeldAt(TimePoint at) const {
  return hold_ > at ? hold_ - at : util::Duration::zero();
}

bool Pacer::TellHold() {
  if (hold_told_) return false;
  hold_told_ = true;
  return true;
}

double Pacer::MeasuredRate() const {
  const size_t n = std::min(sent_, kMeasured);
  if (n < 2) return kFastest;
  const TimePoint last = sends_[(sent_ - 1) % kMeasured];
  const TimePoint first = sends_[(sent_ - n) % kMeasured];
  const double span = Seconds(last - first);
  if (span <= 0) return kFastest;
  return std::min(kFastest, static_cast<double>(n - 1) / span);
}

void Pacer::Drop(TimePoint now) {
  const double sending = std::clamp(MeasuredRate(), kSlowest, kFastest);
  top_ = pacing_ ? std::min(RateAt(now), sending) : sending;
  recovery_ = Seconds(kRecovery);
  growth_ = top_ * (1 - kDrop) / (recovery_ * recovery_ * recovery_);
  pacing_ = true;
  dropped_ = now;
  // The next request waits at least the new interval from now.
  next_ = std::max(next_, now + FromSeconds(1 / RateAt(now)));
}

bool Pacer::SentAgainServed() const {
  if (again_.size() < kAgainJudged || first_.size() < kFirstJudged) return false;
  const double first = first_.Share();
  return first >= kRefusedFirst && again_.Share() * 4 < first;
}

void Pacer::Answered(TimePoint sent, TimePoint now, bool refused, bool again) {
  if (again) {
    again_.Add(refused);
  } else {
    first_.Add(refused);
  }
  if (!refused) return;
  if (pacing_ && sent < dropped_) return;  // sent at the old rate
  // Until a window of sends is full the rate measured says more about the
  // run's start than about its speed; the back-off alone answers.
  if (!pacing_ && sent_ < kMeasured) return;
  // The same rate serves what is sent again: not a refusal of the rate.
  if (!again && SentAgainServed()) return;
  Drop(now);
}

}  // namespace apiclient
