#include "base/rfc3339.h"

#include <string>

namespace dh {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads n decimal digits at text[pos] into out; false when any is not a digit.
bool digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool at(std::string_view text, size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

Result<Instant> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) -> Result<Instant> {
    // A long text is named by its size; it can come from a manifest.
    const std::string shown =
        text.size() <= 64 ? Quote(text) : "a text of " + std::to_string(text.size()) + " bytes";
    return Fail(shown + " is not an RFC 3339 date and time: " + std::string(why));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || !at(text, 4, '-') || !digits(text, 5, 2, month) ||
      !at(text, 7, '-') || !digits(text, 8, 2, day)) {
    return bad("expected a date YYYY-MM-DD");
  }
  if (!(at(text, 10, 'T') || at(text, 10, 't'))) return bad("expected \"T\" after the date");
  if (!digits(text, 11, 2, hour) || !at(text, 13, ':') || !digits(text, 14, 2, minute) ||
      !at(text, 16, ':') || !digits(text, 17, 2, second)) {
    return bad("expected a time HH:MM:SS");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
    return bad("day out of range");
  }
  if (hour > 23 || minute > 59 || second > 60) return bad("time of day out of range");

  size_t pos = 19;
  int32_t nanos = 0;
  if (at(text, pos, '.')) {
    ++pos;
    const size_t start = pos;
    int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("expected digits after \".\"");
  }

  int offsetSeconds = 0;
  if (at(text, pos, 'Z') || at(text, pos, 'z')) {
    ++pos;
  } else if (at(text, pos, '+') || at(text, pos, '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || !at(text, pos + 3, ':') || !digits(text, pos + 4, 2, om)) {
      return bad("expected an offset +HH:MM or -HH:MM");
    }
    if (oh > 23 || om > 59) return bad("offset out of range");
    offsetSeconds = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad("expected \"Z\" or an offset");
  }
  if (pos != text.size()) return bad("unexpected text after the offset");

  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  Instant t;
  t.Seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  t.Nanos = nanos;
  return t;
}

Instant InstantOf(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return Instant{secs.count(), static_cast<int32_t>((ns - secs).count())};
}

}  // namespace dh
