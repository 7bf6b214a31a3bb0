/*
 * Converts between TDateTime, a double counting days since 1899-12-30 with the time of day as its
 * fraction, and calendar parts. It also reads and writes FTN header date text and RFC 5322 dates.
 * Encode and decode go through DaysFromCivil and CivilFromDays, with kEpochShift bridging the 1970
 * and 1899 epochs. ParseFTNDate accepts only the fixed 19-byte layout that FormatFTNDate writes,
 * while ParseFTNDateLoose reads the text word by word. Rfc5322DateOfFtn chains the loose parser,
 * the TZUTC parser and, when TZUTC is absent or invalid, the machine's own offset into
 * FormatRfc5322Date.
 */
#include "comp/kwFTN/FTNDateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "text/TextUtil.h"

namespace corvane {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int64_t kEpochShift = 25569;  // days from 1899-12-30 to 1970-01-01
constexpr int64_t kMsPerDay = 86400000;

}  // namespace

// Howard Hinnant's civil-date algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends a year; an era is 400 years of 146097 days,
  // and 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floor division, so negative years fall into the earlier era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year and 400-year eras.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  int64_t days = DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) +
                 kEpochShift;
  // Month and day are not validated here. 1970-01-01 12:00 encodes as 25569.5.
  int64_t ms = ((static_cast<int64_t>(p.Hour) * 60 + p.Minute) * 60 + p.Second) * 1000 + p.Millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime t) {
  // NaN and infinities decode as the epoch, 1899-12-30 00:00.
  if (!std::isfinite(t)) t = 0;
  int64_t total = static_cast<int64_t>(std::llround(t * kMsPerDay));
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
  // Integer division truncates toward zero, so a negative remainder borrows a day. t=-0.25 gives
  // total=-21600000, which becomes day -1 at 18:00, that is 1899-12-29 18:00.
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  TDateTimeParts p;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days - kEpochShift, &year, &month, &day);
  p.Year = static_cast<int>(year);
  p.Month = static_cast<int>(month);
  p.Day = static_cast<int>(day);
  p.Millisecond = static_cast<int>(ms % 1000);
  int64_t s = ms / 1000;
  p.Second = static_cast<int>(s % 60);
  p.Minute = static_cast<int>(s / 60 % 60);
  p.Hour = static_cast<int>(s / 3600);
  return p;
}

TDateTime LocalDateTime(std::time_t seconds, int millisecond) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  TDateTimeParts p;
  p.Year = tm.tm_year + 1900;
  p.Month = tm.tm_mon + 1;
  p.Day = tm.tm_mday;
  p.Hour = tm.tm_hour;
  p.Minute = tm.tm_min;
  // A leap second, tm_sec 60, is clamped to 59.
  p.Second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  p.Millisecond = millisecond;
  return EncodeDateTime(p);
}

TDateTime NowLocal() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return LocalDateTime(static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000));
}

std::string_view MonthAbbrev(int month) {
  return month >= 1 && month <= 12 ? kMonths[month - 1] : std::string_view("???");
}

std::string FormatFTNDate(TDateTime t) {
  TDateTimeParts p = DecodeDateTime(t);
  char buf[32];
  // Day%100 and the wrapped year keep each field at two digits: 2026 prints "26" and year -1
  // prints "99". Two blanks separate the year from the time.
  std::snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", p.Day % 100,
                MonthAbbrev(p.Month).data(), ((p.Year % 100) + 100) % 100, p.Hour, p.Minute,
                p.Second);
  // Exactly 19 bytes are kept, with no terminator or tail.
  return std::string(buf, 19);
}

std::optional<TDateTimeParts> ParseFTNDate(std::string_view s) {
  // Bytes after the 19th are ignored.
  if (s.size() < 19) return std::nullopt;
  auto two = [&](size_t at, int* v) {
    if (!IsAsciiDigit(s[at]) || !IsAsciiDigit(s[at + 1])) return false;
    *v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
  };
  TDateTimeParts p;
  int yy = 0;
  // The positions are fixed: day 0-1, month 3-5, year 7-8, blanks 9-10, then hh:nn:ss at 11-18.
  if (!two(0, &p.Day) || s[2] != ' ' || s[6] != ' ' || !two(7, &yy) || s[9] != ' ' ||
      s[10] != ' ' || !two(11, &p.Hour) || s[13] != ':' || !two(14, &p.Minute) || s[16] != ':' ||
      !two(17, &p.Second))
    return std::nullopt;
  p.Month = 0;
  for (int i = 0; i < 12; ++i)
    if (SameTextAscii(s.substr(3, 3), kMonths[i])) p.Month = i + 1;
  // The day is checked only against 1..31.
  if (p.Month == 0 || p.Day < 1 || p.Day > 31 || p.Hour > 23 || p.Minute > 59 || p.Second > 59)
    return std::nullopt;
  // The pivot is 80: "79" means 2079 and "80" means 1980.
  p.Year = yy < 80 ? 2000 + yy : 1900 + yy;
  return p;
}

}  // namespace corvane

namespace corvane {

std::optional<TDateTimeParts> ParseFTNDateLoose(std::string_view s) {
  // Words of the text: "dd mmm yy  hh:nn:ss" (FTS) or "www dd mmm yy hh:nn"
  // (SEAdog), with one- or two-digit days and blanks where digits belong.
  TDateTimeParts p;
  p.Month = 0;
  int day = -1, year = -1, numbers = 0;
  bool have_time = false;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != ',') ++i;
    std::string_view w = s.substr(b, i - b);
    if (w.empty()) break;
    // A word containing ':' is the time. It takes two or three numbers of one or two digits each;
    // the seconds default to 0 for SEAdog's hh:nn, and "10:" fails on its empty piece. A later
    // time word replaces an earlier one.
    if (w.find(':') != std::string_view::npos) {
      int parts[3] = {0, 0, 0}, n = 0;
      size_t k = 0;
      while (k <= w.size() && n < 3) {
        size_t e = w.find(':', k);
        if (e == std::string_view::npos) e = w.size();
        std::string_view d = w.substr(k, e - k);
        if (d.empty() || d.size() > 2 || !IsAsciiDigit(d[0]) || (d.size() == 2 && !IsAsciiDigit(d[1])))
          return std::nullopt;
        parts[n++] = d.size() == 1 ? d[0] - '0' : (d[0] - '0') * 10 + (d[1] - '0');
        k = e + 1;
      }
      if (n < 2) return std::nullopt;
      p.Hour = parts[0];
      p.Minute = parts[1];
      p.Second = parts[2];
      have_time = true;
    } else if (IsAsciiDigit(w[0])) {
      int v = 0;
      for (char c : w) {
        // The cap stops v from overflowing int.
        if (!IsAsciiDigit(c) || v > 100000) return std::nullopt;
        v = v * 10 + (c - '0');
      }
      if (numbers == 0) {
        day = v;
      } else if (numbers == 1) {
        // Only the first two numbers are used, as day then year. A year of one or two digits
        // pivots at 80, so "5" means 2005; longer years are taken as written.
        year = w.size() <= 2 ? (v < 80 ? 2000 + v : 1900 + v) : v;
      }
      ++numbers;
    } else if (w.size() >= 3) {
      for (int m = 0; m < 12; ++m)
        if (SameTextAscii(w.substr(0, 3), kMonths[m])) p.Month = m + 1;
    }
  }
  if (!have_time || p.Month == 0 || day < 1 || year < 1900 || year > 9999 || p.Hour > 23 || p.Minute > 59 ||
      p.Second > 60)
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // This is the Gregorian leap rule, so "29 Feb 25 ..." fails while "29 Feb 24 ..." passes. "Thu 5
  // Feb 26 10:00" reads as 2026-02-05 10:00:00.
  if (day > (p.Month == 2 && leap ? 29 : kDays[p.Month - 1])) return std::nullopt;
  if (p.Second == 60) p.Second = 59;
  p.Day = day;
  p.Year = year;
  return p;
}

std::optional<int> ParseTzutc(std::string_view value) {
  value = TrimView(value);
  bool negative = false;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  // The sign is optional, then exactly four digits: "-0530" gives -330 and "+0100" gives 60.
  if (value.size() != 4) return std::nullopt;
  for (char c : value)
    if (!IsAsciiDigit(c)) return std::nullopt;
  int hours = (value[0] - '0') * 10 + (value[1] - '0');
  int minutes = (value[2] - '0') * 10 + (value[3] - '0');
  if (hours > 14 || minutes > 59) return std::nullopt;
  int total = hours * 60 + minutes;
  return negative ? -total : total;
}

int LocalUtcOffsetMinutes(const TDateTimeParts& p) {
  // The offset at the moment the local time names: guess with the offset
  // at that time read as UTC, then correct once (a change of offset lies
  // between the two at most).
  const int64_t as_utc = DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) * 86400 +
                         p.Hour * 3600 + p.Minute * 60 + p.Second;
  auto offset_at = [](int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // A failed conversion counts as offset 0.
    if (localtime_r(&tt, &tm) == nullptr) return int64_t{0};
    return static_cast<int64_t>(tm.tm_gmtoff);
  };
  int64_t off = offset_at(as_utc);
  // At UTC+3 the first lookup gives 10800 s; the second, at as_utc-10800, gives 10800 again, and
  // the result is 180.
  off = offset_at(as_utc - off);
  return static_cast<int>(off / 60);
}

std::string FormatRfc5322Date(const TDateTimeParts& p, int utc_offset_minutes) {
  // 1970-01-01 was a Thursday, so day count mod 7 indexes the table directly; 2026-01-01 is day
  // 20454, 20454 % 7 = 0, Thu.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
  int64_t days = DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day));
  int64_t wd = days % 7;
  // C++ % keeps the sign, so dates before 1970 need this correction.
  if (wd < 0) wd += 7;
  int off = utc_offset_minutes;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  auto in = [](int v, int top) { return v >= 0 && v <= top; };
  // The template path is used only when each field fits its fixed width; otherwise snprintf widens
  // it. In both paths Month must be 1..12, because kMonths is indexed directly.
  if (in(p.Day, 99) && in(p.Year, 9999) && in(p.Hour, 99) && in(p.Minute, 99) && in(p.Second, 99) &&
      in(off / 60, 99)) {
    // The usual case without printf (a date per overview line and article).
    auto digits = [](char* at, int v, int n) {
      // Writes n digits right to left, zero-padded.
      for (int i = n; i-- > 0; v /= 10) at[i] = static_cast<char>('0' + v % 10);
    };
    // Offsets: weekday 0, day 5, month 8, year 12, hour 17, minute 20, second 23, sign 26, offset
    // hours 27 and minutes 29.
    std::string t = "Www, dd Mmm yyyy hh:nn:ss +hhmm";
    t.replace(0, 3, kDays[wd], 3);
    digits(&t[5], p.Day, 2);
    t.replace(8, 3, kMonths[p.Month - 1].data(), 3);
    digits(&t[12], p.Year, 4);
    digits(&t[17], p.Hour, 2);
    digits(&t[20], p.Minute, 2);
    digits(&t[23], p.Second, 2);
    t[26] = sign;
    digits(&t[27], off / 60, 2);
    digits(&t[29], off % 60, 2);
    return t;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[wd], p.Day,
                std::string(kMonths[p.Month - 1]).c_str(), p.Year, p.Hour, p.Minute, p.Second, sign, off / 60,
                off % 60);
  return buf;
}

std::string Rfc5322DateOfFtn(std::string_view fts_text, std::string_view tzutc) {
  std::optional<TDateTimeParts> p = ParseFTNDateLoose(fts_text);
  if (!p) return std::string();
  std::optional<int> zone = ParseTzutc(tzutc);
  // An empty or malformed TZUTC falls back to the local offset at that date.
  return FormatRfc5322Date(*p, zone ? *zone : LocalUtcOffsetMinutes(*p));
}

}  // namespace corvane
