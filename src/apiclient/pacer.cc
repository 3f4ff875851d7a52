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
  const double k = Seconds(kRecovery);
  // Bounded before cubing: past 20 K the curve is far above any limit.
  const double x = std::min(20.0, (Seconds(now - dropped_) - k) / k);
  const double rate = top_ * (1 + (1 - kDrop) * x * x * x);
  return std::clamp(rate, kSlowest, kFastest);
}

util::Duration Pacer::Delay(TimePoint now) const {
  if (!pacing_ || next_ <= now) return util::Duration::zero();
  return next_ - now;
}

Pacer::TimePoint Pacer::Reserve(TimePoint earliest) {
  TimePoint at = earliest;
  if (pacing_) {
    at = std::max(earliest, next_);
    next_ = at + FromSeconds(1 / RateAt(at));
  }
  sends_[sent_ % kMeasured] = at;
  ++sent_;
  return at;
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

void Pacer::Answered(TimePoint sent, TimePoint now, bool refused) {
  if (!refused) return;
  if (pacing_ && sent < dropped_) return;  // sent at the old rate
  const double sending = MeasuredRate();
  top_ = pacing_ ? std::min(RateAt(now), sending) : sending;
  pacing_ = true;
  dropped_ = now;
  // The next request waits at least the new interval from now.
  next_ = std::max(next_, now + FromSeconds(1 / RateAt(now)));
}

}  // namespace apiclient
