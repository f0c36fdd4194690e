/*
 * Turns a time point into local calendar fields plus nanoseconds and appends them as text. Both
 * public functions go through BreakDown and AppendDateTime and differ only in the separator and in
 * how the zone is written.
 */
#include "logger/time_format.h"

#include <ctime>

namespace logger {
namespace {

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime BreakDown(Time t) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // The cast rounds toward zero: half a second before the epoch gives 0, and stepping back makes
  // it -1 s plus 500000000 ns, so nanos is never negative.
  if (secs > since) secs -= seconds(1);  // floor for times before the epoch
  LocalTime lt;
  lt.nanos = static_cast<long>(duration_cast<nanoseconds>(since - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &lt.tm);
  return lt;
}

// Pads with zeros to `width` but never cuts a longer value. The value must not be negative, so
// callers write the sign themselves.
void AppendDigits(std::string& out, long value, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void AppendDateTime(std::string& out, const LocalTime& lt, char separator) {
  const long year = lt.tm.tm_year + 1900L;
  if (year < 0) out.push_back('-');
  AppendDigits(out, year < 0 ? -year : year, 4);
  out.push_back('-');
  AppendDigits(out, lt.tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendDigits(out, lt.tm.tm_mday, 2);
  out.push_back(separator);
  AppendDigits(out, lt.tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, lt.tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, lt.tm.tm_sec, 2);
  if (lt.nanos != 0) {
    long frac = lt.nanos;
    int digits = 9;
    // Ends only because nanos is not zero here. 50000000 shrinks to 5 with two digits left, which
    // prints as ".05".
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    AppendDigits(out, frac, digits);
  }
}

// The offset from UTC as sign, hours and minutes, with `colon` between them.
void AppendOffset(std::string& out, long offset_seconds, bool colon) {
  // -12600 seconds is -210 minutes, written as "-03:30"; the sign goes out first so that both
  // parts are printed from a positive number.
  long minutes = offset_seconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendDigits(out, minutes / 60, 2);
  if (colon) out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

}  // namespace

void AppendTimestamp(std::string& out, Time t) {
  const LocalTime lt = BreakDown(t);
  AppendDateTime(out, lt, 'T');
  if (lt.tm.tm_gmtoff == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, lt.tm.tm_gmtoff, true);
  }
}

void AppendTimeValue(std::string& out, Time t) {
  const LocalTime lt = BreakDown(t);
  AppendDateTime(out, lt, ' ');
  out.push_back(' ');
  AppendOffset(out, lt.tm.tm_gmtoff, false);
  out.push_back(' ');
  if (lt.tm.tm_zone != nullptr) out += lt.tm.tm_zone;
}

}  // namespace logger
