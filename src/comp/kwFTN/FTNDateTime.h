#pragma once
// Date-time values as the FTN model keeps them: days since 1899-12-30 with
// the time of day as the fraction (local time), and the FTN date text
// "dd mmm yy  hh:nn:ss" of message headers.
#include <cstdint>
#include <ctime>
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
// A moment given in seconds since 1970 as local time (a leap second counts
// as second 59).
TDateTime LocalDateTime(std::time_t seconds, int millisecond = 0);

// English three-letter month abbreviation of month 1..12 ("Jan" .. "Dec").
std::string_view MonthAbbrev(int month);
// "dd mmm yy  hh:nn:ss" (19 characters).
std::string FormatFTNDate(TDateTime t);
// Reads the FTN date text back (two-digit years 80..99 are 19xx, 00..79
// 20xx); nullopt when the text is not in that form.
std::optional<TDateTimeParts> ParseFTNDate(std::string_view text);

// Reads an FTN date text more leniently: the FTS form with one-digit days or
// blanks for leading zeros, and the SEAdog form "www dd mmm yy hh:nn". Two-
// digit years 80..99 are 19xx, others 20xx; nullopt for an impossible date.
std::optional<TDateTimeParts> ParseFTNDateLoose(std::string_view text);
// The offset from UTC in minutes of a TZUTC kludge value ("0300", "-0500",
// "+0100"); nullopt when it is not one.
std::optional<int> ParseTzutc(std::string_view value);
// This machine's offset from UTC, in minutes, at a local date and time.
int LocalUtcOffsetMinutes(const TDateTimeParts& local);
// "Thu, 01 Jan 2026 10:00:00 +0300".
std::string FormatRfc5322Date(const TDateTimeParts& p, int utc_offset_minutes);
// The RFC 5322 date of an FTN date text, in the zone of the TZUTC value, or
// in the node's local zone when there is none; "" when the text is no date.
std::string Rfc5322DateOfFtn(std::string_view fts_text, std::string_view tzutc);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);

}  // namespace corvane
