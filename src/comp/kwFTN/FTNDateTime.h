#pragma once
// Date-time values as the FTN model keeps them: days since 1899-12-30 with
// the time of day as the fraction (local time), and the FTN date text
// "dd mmm yy  hh:nn:ss" of message headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899;  // full year
  int Month = 12;   // 1..12
  int Day = 30;     // 1..31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};

TDateTime EncodeDateTime(const TDateTimeParts& p);
// Rounded to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime t);
// The current local time.
TDateTime NowLocal();

// English three-letter month abbreviation of month 1..12 ("Jan" .. "Dec").
std::string_view MonthAbbrev(int month);
// "dd mmm yy  hh:nn:ss" (19 characters).
std::string FormatFTNDate(TDateTime t);
// Reads the FTN date text back (two-digit years 80..99 are 19xx, 00..79
// 20xx); nullopt when the text is not in that form.
std::optional<TDateTimeParts> ParseFTNDate(std::string_view text);

}  // namespace corvane
