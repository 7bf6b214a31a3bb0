/*
 * Implements the reader side of an NNTP news server: small text helpers and the nntp parsers feed
 * a per-connection thread whose HandleRecivedCommand picks a row from a prefix-matched command
 * table and calls that row's Process method. The thread keeps session state: the current group
 * name, the current article number, the loaded article current_, posting_allowed_ and
 * authenticated_. It reaches storage only through overridable hooks such as SetActiveGroup,
 * GetArticlesCount, GetArticleNom, RetriveArticle, PrepareHeader and the three save phases. The
 * hooks defined in this file refuse, or return empty or zero. Article numbers of the active group
 * are read by index and must ascend, because ranges are located by binary search. Commands that
 * walk several groups switch the active group for each entry and restore it when they finish.
 */
#include "server/kwCustomNNTPServer.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "platform/Error.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// Treats every byte up to and including the blank (controls, tab, CR, LF) as white space at either
// end, so "\t foo\r\n" becomes "foo".
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// ASCII case-insensitive equality; strings of different length never compare equal.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Case-insensitive ordering used to keep newsgroups_ sorted: the first differing lowered byte
// decides, and otherwise the shorter string comes first, so "alt" sorts before "Alt.x".
bool ILess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// Prefix test without regard to case; command lookup relies on it, so "list active" matches the
// row "LIST".
bool StartsWithNoCase(std::string_view line, std::string_view word) {
  return line.size() >= word.size() && IEquals(line.substr(0, word.size()), word);
}

// Splits "word rest": the first word and the trimmed rest.
std::pair<std::string, std::string> SplitWord(std::string_view s) {
  // Trims first, so leading blanks never make an empty first word: "  GROUP  misc " gives
  // {"GROUP", "misc"}.
  std::string t = Trim(s);
  size_t p = t.find_first_of(" \t");
  if (p == std::string::npos) return {t, std::string()};
  return {t.substr(0, p), Trim(std::string_view(t).substr(p))};
}

// Splits on blanks and tabs only; runs of separators yield no empty words, and an empty or
// all-blank input gives an empty vector.
std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) words.emplace_back(s.substr(b, i - b));
  }
  return words;
}

// An empty string is not a number here, which lets range parsing reject "-5" (its left side is
// empty).
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Any of these characters makes a group item a wildmat instead of an exact name in SelectGroups.
bool HasMaskChars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Month must be 1..12 because it indexes the table; ParseNewsDate checks the month before calling
// this.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is leap, 1900 is not, 2024 is.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// ---------------------------------------------------------------------------
// TNNTPDateTime

double TNNTPDateTime::AsDays() const {
  // Days from 1899-12-30 by the civil-from-days algorithm (proleptic Gregorian).
  auto days_from_civil = [](int y, int m, int d) {
    // March-based year: January and February count with the previous year so that the leap day
    // falls at the end.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;  // days since 1970-01-01
  };
  // Day 0 of this scale is 1899-12-30, so the result is a day count with the time of day as its
  // fraction.
  const int kEpochOffset = 25569;  // 1970-01-01 is day 25569 after 1899-12-30
  double days = days_from_civil(Year, Month, Day) + kEpochOffset;
  // Example: 1970-01-01 12:00:00 gives 0 + 25569 + 43200/86400 = 25569.5.
  return days + (Hour * 3600 + Minute * 60 + Second) / 86400.0;
}

std::string TNNTPDateTime::AsText() const {
  char buf[64];
  // Fixed ISO-like text used only in log lines, e.g. "2025-01-02 13:45:00".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", Year, Month, Day, Hour, Minute, Second);
  return buf;
}

// ---------------------------------------------------------------------------
// Parsers

namespace nntp {

namespace {

// Appends a field of an overview line: a tab or line break in it (any byte
// below 32) would split the line, so each becomes a blank.
void AppendOverviewField(std::string* line, std::string_view field) {
  // Only the appended part is scanned, starting from the old length, so bytes already in the line
  // stay as they are.
  const size_t at = line->size();
  line->append(field);
  // Common case: no control byte, so the extra pass is skipped.
  if (!HasControlByte(field)) return;
  for (size_t i = at; i < line->size(); ++i)
    if (static_cast<unsigned char>((*line)[i]) < 32) (*line)[i] = ' ';
}

}  // namespace

// Field order here (number, Subject, From, Date, Message-ID, References, bytes, lines, Xref) must
// agree with OverviewFieldOf, OverviewField and the LIST OVERVIEW.FMT answer, because field
// numbers are positions in this line.
void AppendOverviewLine(std::string* line, const TArticleHeader& h) {
  AppendDecimal(line, h.Number);
  for (const std::string* f : {&h.Subject, &h.From, &h.Date, &h.MessageId, &h.References}) {
    line->push_back('\t');
    AppendOverviewField(line, *f);
  }
  line->push_back('\t');
  AppendDecimal(line, h.Bytes);
  line->push_back('\t');
  AppendDecimal(line, h.Lines);
  // Xref is optional; when present it carries its own header name, which OverviewField expects
  // when it reads field 8.
  if (!h.Xref.empty()) {
    line->append("\tXref: ");
    AppendOverviewField(line, h.Xref);
  }
}

std::string FormatOverviewLine(const TArticleHeader& h) {
  std::string line;
  // The 48 spare bytes cover the three numbers, the tabs and the "Xref: " label, so the append
  // usually does not reallocate.
  line.reserve(48 + h.Subject.size() + h.From.size() + h.Date.size() + h.MessageId.size() + h.References.size() +
               h.Xref.size());
  AppendOverviewLine(&line, h);
  return line;
}

// Returns the 1-based tab position of a field in an overview line, or 0 when the name is not an
// overview field, in which case the caller reads full headers instead.
int OverviewFieldOf(std::string_view name) {
  static constexpr std::string_view kFields[] = {"Subject", "From", "Date", "Message-ID",
                                                 "References", ":bytes", ":lines", "Xref"};
  for (size_t i = 0; i < std::size(kFields); ++i)
    if (IEquals(name, kFields[i])) return static_cast<int>(i) + 1;
  // The older names of the two counts.
  if (IEquals(name, "Bytes")) return 6;
  if (IEquals(name, "Lines")) return 7;
  // Unknown names, including ones with a trailing colon such as "Subject:", give 0.
  return 0;
}

// Skips `field` tabs and returns the text up to the next tab; for the line "12\tHi\tme" field 1
// gives "Hi" and field 5 gives an empty view.
std::string_view OverviewField(std::string_view line, int field) {
  size_t at = 0;
  for (int i = 0; i < field; ++i) {
    at = line.find('\t', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  size_t end = line.find('\t', at);
  // The last field has no tab after it, so it runs to the end of the line.
  std::string_view value = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  if (field == 8) {
    // The Xref field carries its header name ("Xref:full").
    if (!StartsWithNoCase(value, "Xref:")) return {};
    // Removes "Xref:" and then any blanks, leaving only the value.
    value.remove_prefix(5);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  return value;
}

// Finds the first header line whose name equals `name` (case ignored) and is directly followed by
// ':'; "Subject :" does not match.
bool HeaderValue(std::string_view headers, std::string_view name, std::string* out) {
  size_t at = 0;
  while (at < headers.size()) {
    // The break may be CR, LF or CRLF; the two checks below step over either or both.
    size_t end = FindLineBreak(headers, at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    at = end;
    if (at < headers.size() && headers[at] == '\r') ++at;
    if (at < headers.size() && headers[at] == '\n') ++at;
    // A line no longer than the name cannot hold "name:" plus a value, and such lines are skipped
    // without reading their continuations.
    if (line.size() <= name.size() || line[name.size()] != ':' || !IEquals(line.substr(0, name.size()), name))
      continue;
    // Starts after the colon; the leading blank is removed by the Trim at the end.
    std::string value(line.substr(name.size() + 1));
    // Continuation lines (beginning with a blank) belong to the value.
    while (at < headers.size() && (headers[at] == ' ' || headers[at] == '\t')) {
      end = FindLineBreak(headers, at);
      if (end == std::string_view::npos) end = headers.size();
      value.append(headers.substr(at, end - at));
      at = end;
      if (at < headers.size() && headers[at] == '\r') ++at;
      if (at < headers.size() && headers[at] == '\n') ++at;
    }
    // Folded line breaks and tabs become blanks so the value fits on one reply line.
    for (char& c : value)
      if (static_cast<unsigned char>(c) < 32) c = ' ';
    *out = Trim(value);
    return true;
  }
  // Output is cleared on a miss, so callers never see a value left from an earlier article.
  out->clear();
  return false;
}

// Accepts "n" (first = last = n), "n-" (n up to INT32_MAX) and "n-m"; "-m", signs and letters
// fail. The output is written only on success.
bool ParseRange(std::string_view text, int32_t* first, int32_t* last) {
  // Numbers past the 32-bit range saturate: no article has them.
  auto number = [](std::string_view d) {
    long long v = 0;
    // Clamping at each step keeps v small, so "99999999999" gives INT32_MAX without overflow.
    for (char c : d) v = std::min<long long>(v * 10 + (c - '0'), INT32_MAX);
    return static_cast<int32_t>(v);
  };
  std::string t = Trim(text);
  size_t dash = t.find('-');
  std::string a = dash == std::string::npos ? t : t.substr(0, dash);
  std::string b = dash == std::string::npos ? std::string() : t.substr(dash + 1);
  if (!AllDigits(a)) return false;
  if (!b.empty() && !AllDigits(b)) return false;
  *first = number(a);
  *last = dash == std::string::npos ? *first : (b.empty() ? INT32_MAX : number(b));
  return true;
}

// Takes the first word and returns it only when it looks like "<x>", with at least one character
// between the brackets; otherwise the result is empty.
std::string ParseMessageId(std::string_view text) {
  std::string word = SplitWord(text).first;
  if (word.size() < 3 || word.front() != '<' || word.back() != '>') return std::string();
  return word;
}

// Returns 0 for anything that is not a plain number that fits in int32; callers treat 0 as "no
// such article".
int32_t ParseArticleNumber(std::string_view text) {
  std::string t = Trim(text);
  // More than 10 digits cannot fit, and the check also keeps stoll from overflowing; "00000000001"
  // (11 digits) is rejected too.
  if (!AllDigits(t) || t.size() > 10) return 0;
  long long v = std::stoll(t);
  return v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

// Parses the NEWGROUPS/NEWNEWS date "yymmdd" or "yyyymmdd" and time "hhmmss"; the result is always
// local time, converted from UTC when `gmt` is set.
bool ParseNewsDate(std::string_view date, std::string_view time, bool gmt, TNNTPDateTime* out) {
  if (!AllDigits(date) || !AllDigits(time) || time.size() != 6) return false;
  if (date.size() != 6 && date.size() != 8) return false;
  auto num = [](std::string_view s, size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  TNNTPDateTime dt;
  // yl is 2 or 4, the length of the year part; a two-digit year always lands in 2000-2099, so
  // "250102" means 2025-01-02.
  size_t yl = date.size() - 4;
  dt.Year = num(date, 0, yl) + (yl == 2 ? 2000 : 0);
  dt.Month = num(date, yl, 2);
  dt.Day = num(date, yl + 2, 2);
  dt.Hour = num(time, 0, 2);
  dt.Minute = num(time, 2, 2);
  dt.Second = num(time, 4, 2);
  // The month is tested before DaysInMonth so its table index stays in range; 20230229 fails and
  // 20240229 passes.
  if (dt.Month < 1 || dt.Month > 12 || dt.Day < 1 || dt.Day > DaysInMonth(dt.Year, dt.Month) ||
      dt.Hour > 23 || dt.Minute > 59 || dt.Second > 59)
    return false;
  if (gmt) {
    std::tm tm{};
    tm.tm_year = dt.Year - 1900;
    tm.tm_mon = dt.Month - 1;
    tm.tm_mday = dt.Day;
    tm.tm_hour = dt.Hour;
    tm.tm_min = dt.Minute;
    tm.tm_sec = dt.Second;
    // Reads the fields as UTC and turns them into an epoch time; localtime_r then expresses that
    // instant in the server's zone, which NEWGROUPS later hands to mktime.
    time_t t = timegm(&tm);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return false;
    dt.Year = local.tm_year + 1900;
    dt.Month = local.tm_mon + 1;
    dt.Day = local.tm_mday;
    dt.Hour = local.tm_hour;
    dt.Minute = local.tm_min;
    dt.Second = local.tm_sec;
  }
  *out = dt;
  return true;
}

// Mask comes first and name second. "*" is any run, "?" one character, "[...]" a set with ranges
// and a leading "!" or "^" to negate; letters match without regard to case.
bool MatchesMask(std::string_view mask, std::string_view name) {
  // Iterative glob with one backtrack point for "*".
  size_t m = 0, n = 0, star = std::string_view::npos, star_n = 0;
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  // Returns 1 on a match, 0 on no match, and -1 when the set has no closing bracket.
  auto set_match = [&](size_t& mi, char c) {
    // mask[mi] == '['; on return mi is past the closing bracket.
    size_t i = mi + 1;
    bool negate = i < mask.size() && (mask[i] == '!' || mask[i] == '^');
    if (negate) ++i;
    bool found = false;
    // A ']' right after '[' (or after the negation) is a member of the set, not its end, so "[]a]"
    // matches ']' or 'a'.
    bool first = true;
    while (i < mask.size() && (first || mask[i] != ']')) {
      first = false;
      char lo = mask[i];
      char hi = lo;
      // "a-z" is a range only when the character after '-' is not ']'; in "[a-]" the '-' is a
      // literal member.
      if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
        hi = mask[i + 2];
        i += 3;
      } else {
        ++i;
      }
      if (lower(c) >= lower(lo) && lower(c) <= lower(hi)) found = true;
    }
    if (i >= mask.size()) return static_cast<int>(-1);  // unclosed: literal '['
    mi = i + 1;
    return static_cast<int>(found != negate);
  };
  // On a mismatch the scan returns to the last '*' and lets it absorb one more name character.
  // Example: mask "a*c", name "abc": 'b' fails against 'c', the star takes 'b', then 'c' matches.
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      star_n = n;
      continue;
    }
    if (m < mask.size()) {
      if (mask[m] == '?') {
        ++m;
        ++n;
        continue;
      }
      if (mask[m] == '[') {
        size_t mi = m;
        int r = set_match(mi, name[n]);
        if (r == 1) {
          m = mi;
          ++n;
          continue;
        }
        // An unclosed '[' in the mask matches only a literal '[' in the name.
        if (r == -1 && name[n] == '[') {
          ++m;
          ++n;
          continue;
        }
      } else if (lower(mask[m]) == lower(name[n])) {
        ++m;
        ++n;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    m = star + 1;
    n = ++star_n;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace nntp

// ---------------------------------------------------------------------------
// TkwCustomNNTPServer

TkwCustomNNTPServer::TkwCustomNNTPServer() { SetDefaultSettings(&TSettings::NNTP, 119); }

// ---------------------------------------------------------------------------
// TkwCustomNNTPServerThread: table and dispatch

using T = TkwCustomNNTPServerThread;

// Rows are tried in order, and a row matches when the trimmed line begins with its name. Longer
// names must therefore come before their prefixes: "LISTGROUP" and "LIST OVERVIEW.FMT" before
// "LIST", "HDR" before "HEAD". The third field says whether the parameters start right after the
// whole name (for two-word names) or after the first word.
const std::vector<T::TCommandRow>& T::CommandTable() {
  // Order matters: a line matches the first row whose name it begins with.
  static const std::vector<TCommandRow> kTable = {
      {"ARTICLE", &T::ProcessARTICLE, false},
      {"BODY", &T::ProcessBODY, false},
      {"CAPABILITIES", &T::ProcessCAPABILITIES, false},
      {"GROUP", &T::ProcessGROUP, false},
      {"HDR", &T::ProcessHDR, false},
      {"HEAD", &T::ProcessHEAD, false},
      {"HELP", &T::ProcessHELP, false},
      {"IHAVE", &T::ProcessIHAVE, false},
      {"LAST", &T::ProcessLAST, false},
      {"LIST OVERVIEW.FMT", &T::ProcessLIST_OVERVIEW_FMT, false},
      {"LISTGROUP", &T::ProcessLISTGROUP, false},
      {"LIST", &T::ProcessLIST, false},
      {"NEWGROUPS", &T::ProcessNEWGROUPS, false},
      {"NEWNEWS", &T::ProcessNEWNEWS, false},
      {"NEXT", &T::ProcessNEXT, false},
      {"OVER", &T::ProcessXOVER, false},
      {"POST", &T::ProcessPOST, false},
      {"QUIT", &T::ProcessQUIT, false},
      {"SLAVE", &T::ProcessSLAVE, false},
      {"STARTTLS", &T::ProcessSTARTTLS, false},
      {"STAT", &T::ProcessSTAT, false},
      {"AUTHINFO USER", &T::ProcessAUTHINFO_USER, true},
      {"AUTHINFO PASS", &T::ProcessAUTHINFO_PASS, true},
      {"MODE READER", &T::ProcessMODE_READER, false},
      {"XHDR", &T::ProcessXHDR, false},
      {"XOVER", &T::ProcessXOVER, false},
      {"XPAT", &T::ProcessXPAT, false},
      {"DATE", &T::ProcessDATE, false},
  };
  return kTable;
}

// Names the service "NNTP" for the base class.
T::TkwCustomNNTPServerThread(TkwServer& server) : TkwServerClientThread(server) {
  SetServiceName("NNTP");
}

T::~TkwCustomNNTPServerThread() = default;

const std::string& T::LocalHostName() {
  // Resolved once for the process and reused for every greeting.
  static const std::string kName = [] {
    char buf[256] = {};
    // One byte is kept for the terminator, because gethostname need not terminate a truncated
    // name; a failure or an empty name falls back to "localhost".
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("localhost");
    return std::string(buf);
  }();
  return kName;
}

// Each new connection starts with no group, no current article and no loaded article.
void T::Prepare() {
  TkwServerClientThread::Prepare();
  current_group_.clear();
  current_number_ = 0;
  current_ = TNNTPArticle();
}

void T::SendGreeting() {
  // The two greeting codes tell the client at once whether POST will be accepted.
  if (posting_allowed_)
    Reply(TNNTPReply::kReadyPostingAllowed, LocalHostName() + " news server ready - posting ok");
  else
    Reply(TNNTPReply::kReadyNoPosting, LocalHostName() + " news server ready - no posting allowed");
}

// The line was thrown away unread, so its command is unknown.
void T::HandleLineTooLong() { Reply(TNNTPReply::kUnknownCommand, "Line too long"); }

void T::HandleIdleTimeout() { Reply(TNNTPReply::kServiceUnavailable, "Idle timeout, closing connection"); }

// The base class runs first and may end the session, for example through a script; no reply is
// sent then.
void T::HandleRecivedCommand(const std::string& line) {
  TkwServerClientThread::HandleRecivedCommand(line);
  if (Terminated() || !Connected()) return;
  std::string cmd = Trim(line);
  // Empty or blank lines get no answer at all.
  if (cmd.empty()) return;
  const TCommandRow* row = nullptr;
  for (const auto& r : CommandTable()) {
    if (StartsWithNoCase(cmd, r.Name)) {
      row = &r;
      break;
    }
  }
  // STARTTLS is hidden when TLS is not offered: it is answered as an unknown command.
  if (row != nullptr && row->Handler == &T::ProcessSTARTTLS && !TlsOffered()) row = nullptr;
  if (row == nullptr) {
    Reply(TNNTPReply::kNotPerformed, "Function not performed");
  } else if ((row->Handler == &T::ProcessAUTHINFO_USER || row->Handler == &T::ProcessAUTHINFO_PASS) &&
             LoginNeedsTls()) {
    Reply(TNNTPReply::kEncryptionRequired, "Encryption or stronger authentication required");
  } else {
    std::string params;
    // Example: "AUTHINFO USER bob" gives params "bob", which is also handed to the script as
    // ACC_NAME; "GROUP misc" gives "misc" by splitting off the first word.
    if (row->ParamsAfterName) {
      params = Trim(std::string_view(cmd).substr(std::string_view(row->Name).size()));
      if (Script() != nullptr)
        Script()->SetArgument(row->Handler == &T::ProcessAUTHINFO_USER ? "ACC_NAME" : "ACC_PASSWORD", params);
    } else {
      params = SplitWord(cmd).second;
    }
    (this->*(row->Handler))(params);
    // The goodbye reply has already been sent by ProcessQUIT; the connection is closed only after
    // it.
    if (row->Handler == &T::ProcessQUIT) CloseConnection();
  }
}

// ---------------------------------------------------------------------------
// Output

void T::Reply(TNNTPReply code, const std::string& text) { SendAnswer(static_cast<int>(code), text); }

// ---------------------------------------------------------------------------
// Default operations

bool T::PrepareHeader(TArticleHeader&) { return false; }

// Default hook for storage that has no articles: it sends the 423 reply itself, so callers return
// silently on false.
bool T::RetriveArticle(int32_t) {
  Reply(TNNTPReply::kNoSuchArticleNumber, "no such article number in this group");
  return false;
}

// Same for lookup by Message-ID: the reply is 430 and the caller adds nothing.
bool T::RetriveArticle(const std::string&) {
  Reply(TNNTPReply::kNoSuchArticleId, "no such article found");
  return false;
}

// A nonzero return refuses the post in SaveArticle, so by default POST is always answered 440.
int T::BeginSaveArticles(const std::vector<std::string>&) { return 1; }
bool T::DoSaveArticle(const std::string&, const std::string&) { return false; }
void T::EndSaveArticles() {}
void T::CancelSaveArticles() {}
void T::SendNewsListDesc(const std::vector<std::string>&) {}
// Zero means "creation time unknown"; NEWGROUPS leaves such groups out.
int64_t T::GroupCreated(const std::string&) { return 0; }
bool T::ReadArticleHeaders(int32_t, std::string*) { return false; }

// Visits the articles numbered first..last in ascending order, starting at the binary-search
// position of `first`. It builds an overview line for each header that PrepareHeader fills, and
// stops early when the session ends.
void T::ForEachOverviewLine(int32_t first, int32_t last,
                            const std::function<void(int32_t number, std::string_view line)>& f) {
  int32_t count = GetArticlesCount();
  for (int32_t i = IndexOfArticle(first); i < count; ++i) {
    int32_t n = GetArticleNom(i);
    if (n > last || Terminated() || !Connected()) break;
    TArticleHeader h;
    h.Number = n;
    if (PrepareHeader(h)) f(n, nntp::FormatOverviewLine(h));
  }
}
void T::SendNewNewsList(const std::vector<std::string>&, const TNNTPDateTime&) {}

// ---------------------------------------------------------------------------
// Group list helpers

bool T::AddNewsgroup(const std::string& name) {
  // newsgroups_ stays sorted by ILess, so insertion at the lower bound keeps the order; a name
  // that differs from an existing one only in case is rejected with false.
  auto it = std::lower_bound(newsgroups_.begin(), newsgroups_.end(), name,
                             [](const std::string& a, const std::string& b) { return ILess(a, b); });
  if (it != newsgroups_.end() && IEquals(*it, name)) return false;
  newsgroups_.insert(it, name);
  return true;
}

int T::FindNewsgroup(const std::string& name) const {
  // Binary search over the sorted list; returns the index or -1. The stored spelling can differ in
  // case from `name`.
  auto it = std::lower_bound(newsgroups_.begin(), newsgroups_.end(), name,
                             [](const std::string& a, const std::string& b) { return ILess(a, b); });
  if (it != newsgroups_.end() && IEquals(*it, name)) return static_cast<int>(it - newsgroups_.begin());
  return -1;
}

// Takes comma-separated items: exact names, wildmats, and "!" exclusions. Exclusions apply after
// every inclusion, wherever they appear. Example: "comp.*,!comp.lang.*,misc.test" gives every comp
// group except comp.lang ones, plus misc.test if it exists.
std::vector<std::string> T::SelectGroups(const std::string& patterns) const {
  std::vector<std::string> items;
  size_t b = 0;
  while (b <= patterns.size()) {
    size_t e = patterns.find(',', b);
    if (e == std::string::npos) e = patterns.size();
    std::string item = Trim(std::string_view(patterns).substr(b, e - b));
    // Empty items (",," or a trailing comma) are skipped, so item[0] below is always valid.
    if (!item.empty()) items.push_back(item);
    b = e + 1;
  }
  std::vector<std::string> result;
  std::vector<std::string> excluded;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if ((*it)[0] == '!') {
      excluded.push_back(it->substr(1));
    } else if (HasMaskChars(*it)) {
      for (const auto& g : newsgroups_)
        if (nntp::MatchesMask(*it, g)) result.push_back(g);
    } else if (int i = FindNewsgroup(*it); i >= 0) {
      result.push_back(newsgroups_[i]);
    }
  }
  // Sorting and then dropping case-insensitive duplicates removes groups named twice or matched by
  // two masks.
  std::sort(result.begin(), result.end(), [](const std::string& a, const std::string& b) { return ILess(a, b); });
  result.erase(std::unique(result.begin(), result.end(),
                           [](const std::string& a, const std::string& b) { return IEquals(a, b); }),
               result.end());
  for (const auto& x : excluded) {
    result.erase(std::remove_if(result.begin(), result.end(),
                                [&](const std::string& g) {
                                  // An exclusion can itself be a mask or an exact name; a bare "!"
                                  // excludes nothing.
                                  return HasMaskChars(x) ? nntp::MatchesMask(x, g) : IEquals(x, g);
                                }),
                 result.end());
  }
  return result;
}

// Lower bound: the index of the first article whose number is not below `number`, or the count.
// With numbers [3, 5, 9], 6 gives 2 and 10 gives 3.
int32_t T::IndexOfArticle(int32_t number) {
  int32_t lo = 0, hi = GetArticlesCount();
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (GetArticleNom(mid) < number)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void T::RestoreActiveGroup() {
  // Commands that switched the active group while listing call this so that later article commands
  // see the selected group again.
  if (HasCurrentGroup()) SetActiveGroup(current_group_);
}

// ---------------------------------------------------------------------------
// Article fetch: ARTICLE, HEAD, BODY, STAT

void T::ProcessARTICLE(const std::string& params) { FetchArticle(TArticlePart::apArticle, params); }
void T::ProcessHEAD(const std::string& params) { FetchArticle(TArticlePart::apHead, params); }
void T::ProcessBODY(const std::string& params) { FetchArticle(TArticlePart::apBody, params); }
void T::ProcessSTAT(const std::string& params) { FetchArticle(TArticlePart::apStat, params); }

// Reuses current_ when it already holds the current article; otherwise RetriveArticle loads it and
// replies on failure.
bool T::LoadCurrentArticle() {
  if (current_number_ == 0) {
    Reply(TNNTPReply::kNoCurrentArticle, "No current article has been selected");
    return false;
  }
  if (current_.Loaded() && current_.Number == current_number_) return true;
  return RetriveArticle(current_number_);
}

// Parameters choose the article: "<id>" by Message-ID, empty for the current one, otherwise a
// number. Every failure path has already sent its reply.
void T::FetchArticle(TArticlePart part, const std::string& params) {
  if (!HasCurrentGroup()) {
    Reply(TNNTPReply::kNoGroupSelected, "no newsgroup has been selected");
    return;
  }
  if (!params.empty() && params[0] == '<') {
    // By Message-ID: the current article number stays as it was.
    std::string id = nntp::ParseMessageId(params);
    // Text that starts with '<' but is not a full "<...>" is still looked up by its first word.
    if (id.empty()) id = SplitWord(params).first;
    if (!RetriveArticle(id)) return;
    SendArticlePart(part, current_);
    return;
  }
  if (params.empty()) {
    if (!LoadCurrentArticle()) return;
    SendArticlePart(part, current_);
    return;
  }
  int32_t number = nntp::ParseArticleNumber(params);
  int32_t count = GetArticlesCount();
  // Only the upper end is checked here; a number below the first article goes to RetriveArticle,
  // which answers 423 on a miss.
  if (number <= 0 || count <= 0 || number > GetArticleNom(count - 1)) {
    Reply(TNNTPReply::kNoSuchArticleNumber, "no such article number in this group");
    return;
  }
  if (!RetriveArticle(number)) return;
  // Takes the number of the loaded article when it has one, so the current pointer follows what
  // was actually fetched.
  current_number_ = current_.Number != 0 ? current_.Number : number;
  SendArticlePart(part, current_);
}

// The status line is "number <message-id> text"; for a Message-ID fetch the number is that of the
// loaded article.
void T::SendArticlePart(TArticlePart part, const TNNTPArticle& a) {
  std::string line = std::to_string(a.Number);
  line.reserve(line.size() + a.MessageId.size() + 40);
  line += ' ';
  line += a.MessageId;
  // Exactly the lines the article has: the empty line between header and
  // body, and no empty line after either (Lines counts what BODY sends).
  switch (part) {
    case TArticlePart::apArticle:
      Reply(TNNTPReply::kArticleFollows, line.append(" Article retrieved, text follows"));
      // Headers, one CRLF and the body are written as a single dot-stuffed block; the CRLF is the
      // empty line between header and body.
      WriteDotted({a.Headers, "\r\n", a.Body});
      break;
    case TArticlePart::apHead:
      Reply(TNNTPReply::kHeadFollows, line.append(" Article retrieved - head follows"));
      WriteDotted(a.Headers);
      break;
    case TArticlePart::apBody:
      Reply(TNNTPReply::kBodyFollows, line.append(" Article retrieved - body follows"));
      WriteDotted(a.Body);
      break;
    case TArticlePart::apStat:
      Reply(TNNTPReply::kArticleExists, line.append(" Article retrieved - statistics only"));
      break;
  }
}

// ---------------------------------------------------------------------------
// Groups

void T::ProcessGROUP(const std::string& params) {
  // Selecting a group always drops the current article, even when the selection fails.
  current_number_ = 0;
  current_ = TNNTPArticle();
  std::string name = SplitWord(params).first;
  if (FindNewsgroup(name) >= 0) {
    current_group_ = name;
    if (SetActiveGroup(name)) {
      int32_t count = GetArticlesCount();
      int32_t first = count > 0 ? GetArticleNom(0) : 0;
      int32_t last = count > 0 ? GetArticleNom(count - 1) : 0;
      char buf[64];
      // Example: articles [3, 5, 9] give "3 3 9 misc.test group selected"; an empty group gives "0
      // 0 0 ...".
      std::snprintf(buf, sizeof buf, "%d %d %d ", count, first, last);
      Reply(TNNTPReply::kGroupSelected, buf + name + " group selected");
      // The first article becomes current, so NEXT, HEAD and the others work at once; an empty
      // group leaves no current article.
      if (count != 0) current_number_ = first;
      return;
    }
  }
  Reply(TNNTPReply::kNoSuchGroup, "No such news group");
}

void T::ProcessLISTGROUP(const std::string& params) {
  auto [name, range] = SplitWord(params);
  if (!name.empty()) {
    current_number_ = 0;
    current_ = TNNTPArticle();
    // The comma expression stores the name as the current group before trying SetActiveGroup.
    if (FindNewsgroup(name) < 0 || !(current_group_ = name, SetActiveGroup(name))) {
      Reply(TNNTPReply::kNoSuchGroup, "No such news group");
      return;
    }
  } else if (!HasCurrentGroup()) {
    Reply(TNNTPReply::kNoGroupSelected, "No group selected");
    return;
  }
  // With no range, every article is listed.
  int32_t first_wanted = 1, last_wanted = INT32_MAX;
  if (!range.empty() && !nntp::ParseRange(range, &first_wanted, &last_wanted)) {
    Reply(TNNTPReply::kSyntaxError, "Syntax error in range");
    return;
  }
  int32_t count = GetArticlesCount();
  int32_t first = count > 0 ? GetArticleNom(0) : 0;
  int32_t last = count > 0 ? GetArticleNom(count - 1) : 0;
  // Only a LISTGROUP that names a group moves the current article to its first one.
  if (!name.empty() && count != 0) current_number_ = first;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %d %d ", count, first, last);
  Reply(TNNTPReply::kGroupSelected, buf + current_group_ + " list follows");
  // Without a range the walk starts at index 0; with one it starts at the binary-search position
  // of the range's first number and stops past its last.
  for (int32_t i = range.empty() ? 0 : IndexOfArticle(first_wanted); i < count; ++i) {
    int32_t n = GetArticleNom(i);
    if (n > last_wanted) break;
    SendDataLine(std::to_string(n));
  }
  EndData();
}

// Writes an ACTIVE-style line "group last first y|n" for each group that can be activated; groups
// that fail are skipped. The active group changes along the way.
void T::SendNewsGroupsList(const std::vector<std::string>& groups) {
  for (const auto& g : groups) {
    if (!Connected()) break;
    if (!SetActiveGroup(g)) continue;
    int32_t count = GetArticlesCount();
    int32_t first = count > 0 ? GetArticleNom(0) : 0;
    int32_t last = count > 0 ? GetArticleNom(count - 1) : 0;
    // The y/n flag is posting_allowed_ as it stands after the group was activated.
    SendDataLine(g + " " + std::to_string(last) + " " + std::to_string(first) + (posting_allowed_ ? " y" : " n"));
  }
}

void T::ProcessLIST(const std::string& params) {
  // Upper-cases the keyword so that "list active" and "LIST ACTIVE" are the same.
  auto [keyword, wildmat] = SplitWord(params);
  for (char& c : keyword) c = AsciiUpper(c);
  // With no wildmat every known group is used, in sorted order.
  auto selected = [&, &wildmat = wildmat] { return wildmat.empty() ? newsgroups_ : SelectGroups(wildmat); };
  // Saved because the per-group activation below runs with each group's state; restored before the
  // end of the data block.
  bool saved_posting = posting_allowed_;
  if (keyword.empty() || keyword == "ACTIVE") {
    Reply(TNNTPReply::kListFollows, "information follows");
    SendNewsGroupsList(selected());
  } else if (keyword == "NEWSGROUPS") {
    Reply(TNNTPReply::kListFollows, "information follows");
    SendNewsListDesc(selected());
  } else if (keyword == "OVERVIEW.FMT") {
    // OVERVIEW.FMT sends its own status, lines and terminator, so the common tail is skipped.
    ProcessLIST_OVERVIEW_FMT(wildmat);
    return;
  } else if (keyword == "HEADERS") {
    // Any header by rendering, and the two counts.
    Reply(TNNTPReply::kListFollows, "Headers supported:");
    for (const char* f : {":", ":bytes", ":lines"}) SendDataLine(f);
  } else if (keyword == "ACTIVE.TIMES") {
    Reply(TNNTPReply::kListFollows, "information follows");
    SendActiveTimes(selected());
  } else if (keyword == "COUNTS") {
    Reply(TNNTPReply::kListFollows, "information follows");
    SendCounts(selected());
  } else if (keyword == "SUBSCRIPTIONS" || keyword == "DISTRIB.PATS") {
    // No default subscriptions, no distribution patterns: empty lists.
    Reply(TNNTPReply::kListFollows, "information follows");
  } else if (keyword == "DISTRIBUTIONS" || keyword == "MODERATORS" || keyword == "MOTD" ||
             keyword == "MOTD.ALL" || keyword == "PRETTY-NAMES" || keyword == "MAILBOXES") {
    // These keywords get a status reply but no data block, so EndData must not follow.
    Reply(TNNTPReply::kNotPerformed, "Data item not stored");
    return;
  } else {
    Reply(TNNTPReply::kSyntaxError, "Unknown LIST keyword");
    return;
  }
  // Reached only after a 215 reply was sent, so the data block is always terminated.
  RestoreActiveGroup();
  posting_allowed_ = saved_posting;
  EndData();
}

void T::SendActiveTimes(const std::vector<std::string>& groups) {
  for (const auto& g : groups) {
    if (!Connected()) break;
    if (!SetActiveGroup(g)) continue;
    // Line format "group created news"; the creation time comes from GroupCreated and is 0 when
    // unknown.
    SendDataLine(g + " " + std::to_string(GroupCreated(g)) + " news");
  }
}

void T::SendCounts(const std::vector<std::string>& groups) {
  for (const auto& g : groups) {
    if (!Connected()) break;
    if (!SetActiveGroup(g)) continue;
    int32_t count = GetArticlesCount();
    int32_t first = count > 0 ? GetArticleNom(0) : 0;
    int32_t last = count > 0 ? GetArticleNom(count - 1) : 0;
    // An empty group reports a low mark one above its high mark, e.g. "misc 0 1 0 y", which says
    // the group is empty.
    SendDataLine(g + " " + std::to_string(last) + " " + std::to_string(count > 0 ? first : last + 1) + " " +
                 std::to_string(count) + (posting_allowed_ ? " y" : " n"));
  }
}

void T::ProcessLIST_OVERVIEW_FMT(const std::string&) {
  Reply(TNNTPReply::kListFollows, "Information follows");
  // Order and names must match the fields of AppendOverviewLine and the numbers from
  // OverviewFieldOf.
  for (const char* f : {"Subject:", "From:", "Date:", "Message-ID:", "References:", ":bytes", ":lines", "Xref:full"})
    SendDataLine(f);
  EndData();
}

void T::ProcessNEWGROUPS(const std::string& params) {
  std::vector<std::string> w = SplitWords(params);
  TNNTPDateTime since;
  // The date and time are the first two words and an optional third word "GMT"; anything after
  // that is ignored.
  if (w.size() < 2 || !nntp::ParseNewsDate(w[0], w[1], w.size() > 2 && IEquals(w[2], "GMT"), &since)) {
    Reply(TNNTPReply::kSyntaxError, "Bad date or time");
    return;
  }
  std::tm tm{};
  tm.tm_year = since.Year - 1900;
  tm.tm_mon = since.Month - 1;
  tm.tm_mday = since.Day;
  tm.tm_hour = since.Hour;
  tm.tm_min = since.Minute;
  tm.tm_sec = since.Second;
  // -1 lets mktime decide daylight saving for the local date that ParseNewsDate produced.
  tm.tm_isdst = -1;
  const int64_t since_time = static_cast<int64_t>(std::mktime(&tm));
  // Groups whose creation is known and later than the date; the others
  // are not new as far as anyone can tell.
  std::vector<std::string> fresh;
  for (const auto& g : newsgroups_)
    if (int64_t created = GroupCreated(g); created > 0 && created > since_time) fresh.push_back(g);
  bool saved_posting = posting_allowed_;
  Reply(TNNTPReply::kNewGroupsFollow, "List of new newsgroups follows");
  SendNewsGroupsList(fresh);
  RestoreActiveGroup();
  posting_allowed_ = saved_posting;
  EndData();
}

void T::ProcessNEWNEWS(const std::string& params) {
  std::vector<std::string> w = SplitWords(params);
  TNNTPDateTime since;
  // The wildmat is the first word, the date and time the next two, then an optional "GMT".
  if (w.size() < 3 || !nntp::ParseNewsDate(w[1], w[2], w.size() > 3 && IEquals(w[3], "GMT"), &since)) {
    Reply(TNNTPReply::kSyntaxError, "Bad date or time");
    return;
  }
  if (LogLevel() >= 4) Log("DateTime decoded: " + since.AsText() + "\n");
  // The wildmat is cut to 255 characters before it is expanded.
  std::vector<std::string> groups = SelectGroups(w[0].substr(0, 255));
  if (LogLevel() >= 4) {
    std::string list;
    for (const auto& g : groups) list += (list.empty() ? "" : ",") + g;
    Log("GroupsList: " + list + "\n");
  }
  bool saved_posting = posting_allowed_;
  Reply(TNNTPReply::kNewNewsFollows, "New news follows");
  SendNewNewsList(groups, since);
  RestoreActiveGroup();
  posting_allowed_ = saved_posting;
  EndData();
}

// ---------------------------------------------------------------------------
// Overview

void T::SendArticleHeader(int32_t number) {
  // An article whose header cannot be prepared is left out of the listing, with no line at all.
  TArticleHeader h;
  h.Number = number;
  if (!PrepareHeader(h)) return;
  SendDataLine(nntp::FormatOverviewLine(h));
}

// Walks the range like ForEachOverviewLine but sends each line at once, and stops when the session
// ends.
void T::SendOverview(int32_t first, int32_t last) {
  int32_t count = GetArticlesCount();
  for (int32_t i = IndexOfArticle(first); i < count; ++i) {
    int32_t n = GetArticleNom(i);
    if (n > last || Terminated() || !Connected()) break;
    SendArticleHeader(n);
  }
}

void T::ProcessXOVER(const std::string& params) {
  if (!HasCurrentGroup()) {
    Reply(TNNTPReply::kNoGroupSelected, "No group selected");
    return;
  }
  if (params.empty()) {
    // Without a range, OVER works on the current article and needs one.
    if (current_number_ == 0) {
      Reply(TNNTPReply::kNoCurrentArticle, "No article selected");
      return;
    }
    Reply(TNNTPReply::kOverviewFollows, "data follows");
    SendArticleHeader(current_number_);
    EndData();
    return;
  }
  if (params[0] == '<') {
    // By Message-ID: the line's article number is 0, and the current
    // article stays as it was.
    std::string id = nntp::ParseMessageId(params);
    if (id.empty()) {
      Reply(TNNTPReply::kNoSuchArticleId, "No article with that message-id");
      return;
    }
    if (!RetriveArticle(id)) return;
    std::string found;
    // Collects the overview line of the found article; nothing comes back when PrepareHeader
    // fails, and the data block is then empty.
    ForEachOverviewLine(current_.Number, current_.Number, [&](int32_t, std::string_view line) { found = line; });
    Reply(TNNTPReply::kOverviewFollows, "data follows");
    // The leading article number is swapped for "0": "12\tSubj..." goes out as "0\tSubj...".
    if (!found.empty()) SendDataLine("0" + found.substr(found.find('\t')));
    EndData();
    return;
  }
  int32_t first = 0, last = 0;
  // Ranges such as "5-" reach INT32_MAX; an unparsable range gets 501 before any data is sent.
  if (!nntp::ParseRange(params, &first, &last)) {
    Reply(TNNTPReply::kSyntaxError, "Syntax error in range");
    return;
  }
  Reply(TNNTPReply::kOverviewFollows, "data follows");
  try {
    SendOverview(first, last);
  } catch (const std::exception& e) {
    // The reply is already under way: the only honest end is to hang up.
    Log(std::string(e.what()) + "\n");
    CloseConnection();
    Terminate();
    return;
  }
  EndData();
}

void T::ProcessHDR(const std::string& params) { SendHeaderLines(THeaderCommand::hcHDR, params); }
void T::ProcessXHDR(const std::string& params) { SendHeaderLines(THeaderCommand::hcXHDR, params); }
void T::ProcessXPAT(const std::string& params) { SendHeaderLines(THeaderCommand::hcXPAT, params); }

// HDR, XHDR and XPAT share this path: a field name, an optional Message-ID or range, and for XPAT
// one or more patterns. Each line sent is "number value", or "0 value" for the Message-ID form.
void T::SendHeaderLines(THeaderCommand command, const std::string& params) {
  std::vector<std::string> words = SplitWords(params);
  const bool xpat = command == THeaderCommand::hcXPAT;
  // XPAT needs field, range and at least one pattern; HDR and XHDR take at most field and range.
  if (words.empty() || (xpat && words.size() < 3) || (!xpat && words.size() > 2)) {
    Reply(TNNTPReply::kSyntaxError, "Syntax error");
    return;
  }
  const std::string& field = words[0];
  const std::string which = words.size() > 1 ? words[1] : std::string();
  // XPAT takes the rest of the line as its patterns, blanks included.
  std::vector<std::string> patterns(words.begin() + std::min<size_t>(words.size(), 2), words.end());
  // HDR answers 225; XHDR and XPAT use the 221 code.
  const TNNTPReply ok = command == THeaderCommand::hcHDR ? TNNTPReply::kHeadersFollow : TNNTPReply::kHeadFollows;

  std::string id_label;  // the first word of each line for the Message-ID form
  int32_t first = 0, last = 0;
  if (!which.empty() && which[0] == '<') {
    if (!HasCurrentGroup()) {
      Reply(TNNTPReply::kNoGroupSelected, "No group selected");
      return;
    }
    std::string id = nntp::ParseMessageId(which);
    // When the lookup itself fails, RetriveArticle has already replied, so only the malformed-id
    // case is answered here.
    if (id.empty() || !RetriveArticle(id)) {
      if (id.empty()) Reply(TNNTPReply::kNoSuchArticleId, "No article with that message-id");
      return;
    }
    first = last = current_.Number;
    id_label = "0";  // the article number of the Message-ID form
  } else if (!HasCurrentGroup()) {
    Reply(TNNTPReply::kNoGroupSelected, "No group selected");
    return;
  } else if (which.empty()) {
    if (current_number_ == 0) {
      Reply(TNNTPReply::kNoCurrentArticle, "No current article selected");
      return;
    }
    first = last = current_number_;
  } else if (!nntp::ParseRange(which, &first, &last)) {
    Reply(TNNTPReply::kSyntaxError, "Syntax error in range");
    return;
  }

  // The article numbers in the range: HDR answers 423 for an empty one.
  std::vector<int32_t> numbers;
  // In the Message-ID form the one article is the one just loaded, whether or not it is in the
  // current range.
  if (!id_label.empty()) {
    numbers.push_back(first);
  } else {
    int32_t count = GetArticlesCount();
    for (int32_t i = IndexOfArticle(first); i < count; ++i) {
      int32_t n = GetArticleNom(i);
      if (n > last) break;
      numbers.push_back(n);
    }
  }
  if (numbers.empty() && command == THeaderCommand::hcHDR) {
    Reply(TNNTPReply::kNoSuchArticleNumber, "No articles in that range");
    return;
  }

  // XPAT drops articles that lack the header or whose value matches none of the patterns; HDR and
  // XHDR send a line for every article, with an empty value when the header is absent.
  auto emit = [&](int32_t number, std::string_view value, bool present) {
    if (xpat) {
      if (!present) return;
      bool match = false;
      for (const auto& p : patterns) match = match || nntp::MatchesMask(p, value);
      if (!match) return;
    }
    std::string line = id_label.empty() ? std::to_string(number) : id_label;
    line += ' ';
    line += value;
    SendDataLine(line);
  };
  Reply(ok, command == THeaderCommand::hcHDR ? "Headers follow" : "Header follows");
  try {
    // Fields listed in the overview are read from overview lines, which is cheaper; any other
    // header needs the full header text of each article.
    if (int field_no = nntp::OverviewFieldOf(field); field_no != 0) {
      if (!numbers.empty())
        ForEachOverviewLine(numbers.front(), numbers.back(), [&](int32_t n, std::string_view line) {
          std::string_view value = nntp::OverviewField(line, field_no);
          emit(n, value, !value.empty());
        });
    } else {
      std::string headers, value;
      for (int32_t n : numbers) {
        if (Terminated() || !Connected()) break;
        // Articles whose headers cannot be read are left out entirely, even for HDR.
        if (!ReadArticleHeaders(n, &headers)) continue;
        bool present = nntp::HeaderValue(headers, field, &value);
        emit(n, value, present);
      }
    }
  } catch (const std::exception& e) {
    // The reply is under way: hang up rather than end it falsely.
    Log(std::string(e.what()) + "\n");
    CloseConnection();
    Terminate();
    return;
  }
  EndData();
}

// ---------------------------------------------------------------------------
// Moving the current article

void T::MoveCurrentArticle(int step) {
  if (!HasCurrentGroup()) {
    Reply(TNNTPReply::kNoGroupSelected, "No newsgroup selected");
    return;
  }
  if (current_number_ == 0) {
    Reply(TNNTPReply::kNoCurrentArticle, "No current article selected");
    return;
  }
  int32_t count = GetArticlesCount();
  // IndexOfArticle gives the current article's slot, or the slot of the next higher number when
  // the current one was removed.
  int32_t i = IndexOfArticle(current_number_);
  // When the current article has gone, "next" is the one now at its place.
  bool exact = i < count && GetArticleNom(i) == current_number_;
  // Example: numbers [3, 5, 9] and current 5 give NEXT 9 and LAST 3. If 5 is gone ([3, 9]), NEXT
  // gives 9 and LAST gives 3.
  int32_t target = step > 0 ? (exact ? i + 1 : i) : i - 1;
  if (target < 0 || target >= count) {
    if (step > 0)
      Reply(TNNTPReply::kNoNextArticle, "No next article in this group");
    else
      Reply(TNNTPReply::kNoPreviousArticle, "No previous article in this group");
    return;
  }
  int32_t number = GetArticleNom(target);
  // The current number moves only when the new article loads; on failure RetriveArticle has
  // replied and the old one stays current.
  if (!RetriveArticle(number)) return;
  current_number_ = number;
  Reply(TNNTPReply::kArticleExists, std::to_string(number) + " " + current_.MessageId + " Article found");
}

void T::ProcessNEXT(const std::string&) { MoveCurrentArticle(+1); }
void T::ProcessLAST(const std::string&) { MoveCurrentArticle(-1); }

// ---------------------------------------------------------------------------
// Small commands

void T::ProcessCAPABILITIES(const std::string&) {
  Reply(TNNTPReply::kCapabilitiesFollow, "Capability list:");
  SendDataLine("VERSION 2");
  SendDataLine("READER");
  SendDataLine("HDR");
  SendDataLine("OVER MSGID");
  // These keywords are the ones ProcessLIST answers with data.
  SendDataLine("LIST ACTIVE ACTIVE.TIMES COUNTS DISTRIB.PATS HEADERS NEWSGROUPS OVERVIEW.FMT SUBSCRIPTIONS");
  SendDataLine("NEWNEWS");
  // A login that would be refused is not offered; STARTTLS is offered until
  // used, and never after a login.
  SendDataLine(LoginNeedsTls() ? "AUTHINFO" : "AUTHINFO USER");
  if (TlsOffered() && !TlsActive() && !authenticated_) SendDataLine("STARTTLS");
  if (posting_allowed_) SendDataLine("POST");
  EndData();
}

void T::ProcessHELP(const std::string&) {
  Reply(TNNTPReply::kHelpFollows, "Help text follows");
  static constexpr const char* kHelp[] = {
      "ARTICLE [message-id|number]",
      "AUTHINFO USER name",
      "AUTHINFO PASS password",
      "BODY [message-id|number]",
      "CAPABILITIES",
      "DATE",
      "GROUP newsgroup",
      "HDR header [message-id|range]",
      "HEAD [message-id|number]",
      "HELP",
      "LAST",
      "LIST [ACTIVE|ACTIVE.TIMES|COUNTS|DISTRIB.PATS|HEADERS|NEWSGROUPS|OVERVIEW.FMT|SUBSCRIPTIONS] [wildmat]",
      "LISTGROUP [newsgroup [range]]",
      "MODE READER",
      "NEWGROUPS [yy]yymmdd hhmmss [GMT]",
      "NEWNEWS wildmat [yy]yymmdd hhmmss [GMT]",
      "NEXT",
      "OVER [message-id|range]",
      "POST",
      "QUIT",
      "STAT [message-id|number]",
      "XHDR header [message-id|range]",
      "XOVER [range]",
      "XPAT header message-id|range pattern ...",
  };
  for (const char* line : kHelp) {
    // Inserts the STARTTLS entry in alphabetical order, just before STAT, and only while TLS is
    // offered and not yet active.
    if (std::string_view(line).starts_with("STAT ") && TlsOffered() && !TlsActive()) SendDataLine("STARTTLS");
    SendDataLine(line);
  }
  EndData();
}

void T::ProcessIHAVE(const std::string&) {
  // A reading gateway takes no articles by transfer.
  Reply(TNNTPReply::kArticleNotWanted, "Article not wanted");
}

void T::ProcessSLAVE(const std::string&) { Reply(TNNTPReply::kSlaveNoted, "Slave status noted"); }

void T::ProcessMODE_READER(const std::string&) {
  if (posting_allowed_)
    Reply(TNNTPReply::kReadyPostingAllowed, "Hello, you can post");
  else
    Reply(TNNTPReply::kReadyNoPosting, "Hello, you can't post");
}

void T::ProcessDATE(const std::string&) {
  time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // Always UTC, as "yyyymmddhhmmss".
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  Reply(TNNTPReply::kDate, buf);
}

void T::ProcessQUIT(const std::string&) {
  Reply(TNNTPReply::kClosing, "Closing connection - goodbye!");
  // The connection itself is closed by HandleRecivedCommand after this returns.
  authenticated_ = false;
}

void T::ProcessSTARTTLS(const std::string&) {
  // Once TLS is running, or after a login, the upgrade is refused with 502.
  if (TlsActive() || authenticated_) {
    Reply(TNNTPReply::kNoPermission, "Command unavailable");
    return;
  }
  // The 382 reply must go out in clear text before the handshake starts.
  Reply(TNNTPReply::kContinueWithTls, "Continue with TLS negotiation");
  StartTls();
}

// After the TLS handshake the session starts over: group and article state from the clear-text
// phase is discarded.
void T::TlsStarted() {
  current_group_.clear();
  current_number_ = 0;
  current_ = TNNTPArticle();
}

void T::ProcessAUTHINFO_USER(const std::string&) {
  authenticated_ = true;
  Reply(TNNTPReply::kAuthAccepted, "Ok");
}

void T::ProcessAUTHINFO_PASS(const std::string&) { Reply(TNNTPReply::kAuthAccepted, "Ok"); }

// ---------------------------------------------------------------------------
// Posting

void T::ProcessPOST(const std::string&) {
  if (!posting_allowed_) {
    Reply(TNNTPReply::kPostingNotAllowed, "Posting not allowed");
    return;
  }
  Reply(TNNTPReply::kSendArticle, "Continue posting");
  // Reads the dot-terminated article up to kMaxArticleSize; the checks below decide whether the
  // read is usable.
  posted_article_ = ReadMsg(kMaxArticleSize);
  if (Terminated() || !Connected()) {
    Reply(TNNTPReply::kPostingFailed, "Posting Failed. Server internal error 01");
    return;
  }
  if (BlockTooLarge()) {
    Reply(TNNTPReply::kPostingFailed, "Posting Failed. Article too large");
    return;
  }
  // Missing Date and Lines headers are added before the article is stored.
  CheckValidFields();
  SaveArticle();
}

void T::CheckValidFields() {
  // An empty article gets no added headers.
  if (posted_article_.empty()) return;
  // The head is everything before the first empty line; without one the whole article counts as
  // head.
  size_t sep = posted_article_.find("\r\n\r\n");
  std::string head = posted_article_.substr(0, sep == std::string::npos ? posted_article_.size() : sep);
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Header names are matched at line starts.
  auto has_header = [&](const char* name) {
    std::string n = name;
    // A header counts only at the start of a line, so "x-date:" inside another line does not count
    // as Date.
    return lower.compare(0, n.size(), n) == 0 || lower.find("\n" + n) != std::string::npos;
  };
  std::string insert;
  if (!has_header("date:")) {
    time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    // Local time is written without a zone offset, e.g. "Date: Thu, 02 Jan 2025 13:45:00".
    std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d\r\n", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    insert += buf;
  }
  if (!has_header("lines:")) {
    int lines = 0;
    if (sep != std::string::npos) {
      std::string_view body = std::string_view(posted_article_).substr(sep + 4);
      // Counts line feeds in the body plus a final line without one: "a\r\nb" gives 2; an article
      // without a body gives 0.
      for (char c : body)
        if (c == '\n') ++lines;
      if (!body.empty() && body.back() != '\n') ++lines;
    }
    insert += "Lines: " + std::to_string(lines) + "\r\n";
  }
  if (insert.empty()) return;
  // A head-only article without a final CRLF gets the new headers after a CRLF and loses the last
  // CRLF of the insert, so it still ends without one: "Subject: x" becomes "Subject: x\r\nDate:
  // ...\r\nLines: 0".
  if (sep == std::string::npos && (posted_article_.size() < 2 || posted_article_.compare(posted_article_.size() - 2, 2, "\r\n") != 0))
    posted_article_ += "\r\n" + insert.substr(0, insert.size() - 2);
  else if (sep == std::string::npos)
    posted_article_ += insert;  // an article of headers only stays one
  else
    posted_article_.insert(sep + 2, insert);
}

// Reads the Newsgroups header, lets BeginSaveArticles accept or refuse the post, and then stores
// one copy per group. Either EndSaveArticles or CancelSaveArticles ends the sequence.
void T::SaveArticle() {
  size_t sep = posted_article_.find("\r\n\r\n");
  std::string head = posted_article_.substr(0, sep == std::string::npos ? posted_article_.size() : sep);
  // The head is lowered, so both the header search and the group names taken from it are lower
  // case.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> groups;
  // Takes the first "newsgroups:" anywhere in the head, not only at a line start.
  size_t p = head.find("newsgroups:");
  if (p != std::string::npos) {
    size_t e = FindLineBreak(head, p);
    // 11 is the length of "newsgroups:"; the value runs to the end of that line.
    std::string text = head.substr(p + 11, e == std::string::npos ? std::string::npos : e - p - 11);
    // Commas become blanks so that "a.b, c.d" and "a.b c.d" split alike.
    for (char& c : text)
      if (c == ',') c = ' ';
    // Each group once (one copy of the article per area), and a bounded
    // number of them: every group costs a whole copy in the packet.
    for (std::string& g : SplitWords(text))
      if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(std::move(g));
  }
  // Too many distinct groups refuse the post before anything is stored.
  if (groups.size() > kMaxPostNewsgroups) {
    Reply(TNNTPReply::kPostingFailed,
          "Posting Failed. More than " + std::to_string(kMaxPostNewsgroups) + " newsgroups");
    return;
  }
  // Any nonzero result refuses the post; zero opens the save sequence.
  int result = BeginSaveArticles(groups);
  if (LogLevel() >= 4) Log("First save phase exit code: " + std::to_string(result) + "\r\n");
  if (result != 0) {
    Reply(TNNTPReply::kPostingNotAllowed, "Posting not allowed");
    return;
  }
  // A post that cannot be stored is refused with the reason; nothing of it
  // is written and the session goes on.
  try {
    // The first group that fails ends the loop through the exception, so the cancel path runs and
    // the client gets 441 with the error text.
    for (const auto& g : groups)
      if (!DoSaveArticle(g, posted_article_))
        throw TCorvaneError("Server internal error 02", ErrorKind::kIOError);
    EndSaveArticles();
  } catch (const std::exception& e) {
    CancelSaveArticles();
    Log(std::string("Posting failed: ") + e.what() + "\r\n");
    Reply(TNNTPReply::kPostingFailed, std::string("Posting Failed. ") + e.what());
    return;
  }
  Reply(TNNTPReply::kArticlePosted, "Article posted successfully");
}

}  // namespace corvane
