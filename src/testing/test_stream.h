// Test doubles shared by the logger tests: a stream that records each write
// and can fail chosen writes, and a scope that switches the local time zone.
#ifndef QSR_TESTING_TEST_STREAM_H_
#define QSR_TESTING_TEST_STREAM_H_

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log/writers.h"

namespace logging {

class CaptureStream : public Stream {
 public:
  util::Error Write(std::string_view bytes) override {
    size_t index = writes.size();
    writes.emplace_back(bytes);
    if (fail_all || failing.contains(index))
      return util::Error::New("disk full #" + std::to_string(index));
    return util::Error();
  }
  std::string Text() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
  std::set<size_t> failing;  // indexes of writes that fail
  bool fail_all = false;
};

// Sets TZ for the scope and restores the previous value.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A time point from UTC calendar fields plus nanoseconds.
inline std::chrono::system_clock::time_point UtcTime(int y, int mo, int d, int h, int mi, int s,
                                                     int64_t ns = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(timegm(&tm)) + std::chrono::nanoseconds(ns)));
}

}  // namespace logging

#endif  // QSR_TESTING_TEST_STREAM_H_
