// The console line and the time layout shared by both line forms.
//
// Time is shown in the local zone as read from TZ at each call (tzset), so
// tests can switch zones with setenv. A zone whose abbreviation is missing or
// is itself only an offset ("+03") is shown as a signed four-digit offset
// ("+0300"), which keeps the layout uniform across zones.
#include <time.h>

#include <cstdio>

#include "log/shown_text.h"
#include "log/writers.h"
#include "util/utf8.h"

namespace logging {
namespace {

// True when the text holds only digits and signs with at least one digit: "+03" passes, "EST"
// stops at its first letter, and "" or "+" fails for want of a digit.
bool IsNumericZone(const char* abbr) {
  bool digit = false;
  for (const char* p = abbr; *p; ++p) {
    if (*p >= '0' && *p <= '9') {
      digit = true;
    } else if (*p != '+' && *p != '-') {
      return false;
    }
  }
  return digit;
}

// A field value in its default text form.
std::string FieldText(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kText:
      return v.text;
    case FieldValue::Kind::kInt:
      return std::to_string(v.number);
    case FieldValue::Kind::kError:
      return v.error ? v.error.message() : "<nil>";
    case FieldValue::Kind::kTextList: {
      std::string out = "[";
      for (size_t i = 0; i < v.texts.size(); ++i) out += (i ? " " : "") + v.texts[i];
      return out + "]";
    }
    case FieldValue::Kind::kMixedList: {
      std::string out = "[";
      for (size_t i = 0; i < v.mixed.size(); ++i) {
        if (i) out += " ";
        if (const auto* s = std::get_if<std::string>(&v.mixed[i])) {
          out += *s;
        } else {
          out += std::to_string(std::get<int64_t>(v.mixed[i]));
        }
      }
      return out + "]";
    }
  }
  return "";
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and "" gives one empty piece, so the result is
// never empty.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// getExtraLoggerNamesInfo: " [a] [b]" from the "extras" field, or "".
std::string ExtrasPart(const Fields& fields) {
  auto it = fields.find("extras");
  if (it == fields.end()) return "";
  const FieldValue& v = it->second;
  std::vector<std::string> pieces;
  switch (v.kind) {
    case FieldValue::Kind::kText:
      pieces = SplitComma(v.text);
      break;
    case FieldValue::Kind::kTextList:
      pieces = v.texts;
      break;
    case FieldValue::Kind::kMixedList:
      for (const auto& item : v.mixed) {
        // Numbers in a mixed list are passed over, so a list of numbers alone adds nothing to the
        // line.
        if (const auto* s = std::get_if<std::string>(&item)) pieces.push_back(*s);
      }
      break;
    default:
      break;
  }
  if (pieces.empty()) return "";
  std::string out = " [";
  // The separator closes one bracket and opens the next: x and y give " [x", then "] [y", then the
  // final "]".
  for (size_t i = 0; i < pieces.size(); ++i) out += (i ? "] [" : "") + pieces[i];
  return out + "]";
}

// colorfulLevel
std::string LevelText(Level level, bool color) {
  std::string name = util::ToUpperUnicode(LevelName(level));
  if (!color) return name;
  int n = static_cast<int>(level);
  // Panic, fatal and error are red and warning is yellow; the lower bound keeps a negative number
  // cast to Level uncoloured.
  if (n >= 0 && n <= 2) return "\x1b[31m" + name + "\x1b[0m";
  if (n == 3) return "\x1b[33m" + name + "\x1b[0m";
  return name;
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. Half a second
  // before the epoch gives 0 and -500000000, which becomes second -1 with fraction 500000000,
  // shown as 23:59:59.5000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // localtime_r is not required to read TZ itself, so a changed zone might go unnoticed without
  // this call.
  tzset();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return "";

  std::string zone = tm.tm_zone ? tm.tm_zone : "";
  if (zone.empty() || IsNumericZone(zone.c_str())) {
    long minutes = tm.tm_gmtoff / 60;
    char sign = minutes < 0 ? '-' : '+';
    // The sign is taken off before the split into hours and minutes: -12600 seconds are -210
    // minutes, shown as "-0330". The remainder by 100 holds the hours to two digits, so the text
    // fits in buf.
    if (minutes < 0) minutes = -minutes;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, (minutes / 60) % 100, minutes % 60);
    zone = buf;
  }
  char buf[64];
  // The fraction is cut to four digits, not rounded: 999999999 ns gives 9999, so it can never
  // carry into the seconds.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%04d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac / 100000));
  return buf + zone;
}

std::string ConsoleFormatter::Format(const Entry& entry) const {
  auto it = entry.fields.find("logger");
  std::string logger = it == entry.fields.end() ? "unknown" : FieldText(it->second);
  // The logger name, extras and message pass through ShownText, as they may hold control
  // characters. The level does not, because its own colour sequences must reach the terminal
  // intact.
  std::string line = util::Sprintf("%s [%s]%s %s: %s", FormatLogTime(entry.time), ShownText(logger),
                                   ShownText(ExtrasPart(entry.fields)),
                                   LevelText(entry.level, Color), ShownText(entry.message));
  // A message that ends in a line feed already closes the line, so no second one is added.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace logging
