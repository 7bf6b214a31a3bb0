#pragma once
// The zone text of this machine at a local time: the tests run in any zone.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comp/kwFTN/FTNDateTime.h"

namespace corvane {

// "+hhmm" or "-hhmm".
inline std::string LocalZone(int year, int month, int day, int hour, int minute) {
  TDateTimeParts p;
  p.Year = year;
  p.Month = month;
  p.Day = day;
  p.Hour = hour;
  p.Minute = minute;
  const int off = LocalUtcOffsetMinutes(p);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  return buf;
}

}  // namespace corvane
