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

Pacer::Half Pacer::HalfOf(size_t from, size_t n) const {
  Half half;
  TimePoint first = TimePoint::max();
  TimePoint last = TimePoint::min();
  size_t refused = 0;
  for (size_t i = from; i < from + n; ++i) {
    const Answer& a = answers_[(answered_ - 2 * kWindow + i) % answers_.size()];
    first = std::min(first, a.sent);
    last = std::max(last, a.sent);
    if (a.refused) ++refused;
  }
  const double span = Seconds(last - first);
  half.rate = span > 0 ? static_cast<double>(n - 1) / span : kFastest;
  half.share = static_cast<double>(refused) / static_cast<double>(n);
  half.served = half.rate * (1 - half.share);
  return half;
}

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
  changed_ = now;
  since_change_ = 0;
}

// Back to `rate`: the curve's point K after its origin, where it is at
// `top`, flat, and grows from there.
void Pacer::Return(TimePoint now, double rate) {
  top_ = std::clamp(rate, kSlowest, kFastest);
  growth_ = top_ * (1 - kDrop) / (recovery_ * recovery_ * recovery_);
  dropped_ = now - kRecovery;
  next_ = std::min(next_, now + FromSeconds(1 / RateAt(now)));
  changed_ = now;
  since_change_ = 0;
}

void Pacer::Answered(TimePoint sent, TimePoint now, bool refused) {
  answers_[answered_ % answers_.size()] = Answer{sent, refused};
  ++answered_;
  if (sent >= changed_) ++since_change_;
  if (!refused) return;
  if (!pacing_) {
    // Until a window of sends is full the rate measured says more about the
    // run's start than about its speed; the back-off alone answers.
    if (sent_ >= kMeasured) Drop(now);
    return;
  }
  if (sent < changed_) return;  // sent at the old rate
  // Too few answers since the change to judge by.
  if (since_change_ < kJudged) return;
  if (answered_ >= answers_.size()) {
    const Half before = HalfOf(0, kWindow);
    const Half after = HalfOf(kWindow, kWindow);
    if (habit_ > 0 && after.share <= habit_ + kHabitMargin) return;
    const double rate = after.rate / before.rate;
    const double served = before.served > 0 ? after.served / before.served : 1;
    // Sent slower, refused as often and served less by about as much: a
    // habit, not the rate.
    const bool same_share = std::abs(after.share - before.share) <= kSameShare;
    if (rate <= kSlower && same_share && served <= (1 + rate) / 2 && served >= rate * kSlower) {
      habit_ = std::min(after.share, before.share);
      Return(now, before.rate);
      return;
    }
  }
  Drop(now);
}

}  // namespace apiclient
