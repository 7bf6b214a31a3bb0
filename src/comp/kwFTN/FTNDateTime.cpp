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
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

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
  int64_t ms = ((static_cast<int64_t>(p.Hour) * 60 + p.Minute) * 60 + p.Second) * 1000 + p.Millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime t) {
  if (!std::isfinite(t)) t = 0;
  int64_t total = static_cast<int64_t>(std::llround(t * kMsPerDay));
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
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
  std::snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", p.Day % 100,
                MonthAbbrev(p.Month).data(), ((p.Year % 100) + 100) % 100, p.Hour, p.Minute,
                p.Second);
  return std::string(buf, 19);
}

std::optional<TDateTimeParts> ParseFTNDate(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  auto two = [&](size_t at, int* v) {
    if (!IsAsciiDigit(s[at]) || !IsAsciiDigit(s[at + 1])) return false;
    *v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
  };
  TDateTimeParts p;
  int yy = 0;
  if (!two(0, &p.Day) || s[2] != ' ' || s[6] != ' ' || !two(7, &yy) || s[9] != ' ' ||
      s[10] != ' ' || !two(11, &p.Hour) || s[13] != ':' || !two(14, &p.Minute) || s[16] != ':' ||
      !two(17, &p.Second))
    return std::nullopt;
  p.Month = 0;
  for (int i = 0; i < 12; ++i)
    if (SameTextAscii(s.substr(3, 3), kMonths[i])) p.Month = i + 1;
  if (p.Month == 0 || p.Day < 1 || p.Day > 31 || p.Hour > 23 || p.Minute > 59 || p.Second > 59)
    return std::nullopt;
  p.Year = yy < 80 ? 2000 + yy : 1900 + yy;
  return p;
}

}  // namespace corvane
