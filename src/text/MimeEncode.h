#pragma once
// Encoding of texts for Internet readers: bodies as format=flowed (RFC
// 3676) and header texts made safe to place in a header line.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Lines longer than this many characters are wrapped.
inline constexpr size_t kFlowedMaxLine = 79;
// A soft break is placed at a blank before this column.
inline constexpr size_t kFlowedWrapColumn = 76;
// A line without any blank to break at is cut hard below 998 octets.
inline constexpr size_t kFlowedHardLimit = 997;

// True when a line is space-stuffed in format=flowed: it begins with a blank,
// ">" or "From ", which a flowed reader would take for stuffing, a quote or
// an mbox separator.
inline bool FlowedNeedsStuffing(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '>' || line.substr(0, 5) == "From ");
}

// True for the line of nearly every text, sent as it is: at most
// kFlowedMaxLine bytes (so as many characters at most) and no trailing blank.
inline bool FlowedLineAsItIs(std::string_view line) {
  return line.size() <= kFlowedMaxLine && (line.empty() || (line.back() != ' ' && line.back() != '\t'));
}

namespace flowed_detail {
size_t AppendWrapped(std::string_view line, bool utf8, std::string* out);
size_t SizeWrapped(std::string_view line, bool utf8, size_t* bytes);
}  // namespace flowed_detail

// Appends one text line (without its line end) as format=flowed lines, each
// ended by CR LF, and returns how many lines it appended. A line of up to
// kFlowedMaxLine characters is sent as it is, less trailing blanks (which
// would read as a soft break; the signature separator "-- " keeps its own).
// A longer one is cut after a blank at or before kFlowedWrapColumn, so that
// each piece but the last ends with the blank (a soft break); when no blank
// lies that early the first blank after it is taken, and a run without any
// blank is cut hard at kFlowedHardLimit octets. Lines beginning with a
// blank, ">" or "From " are space-stuffed. `utf8` counts characters as code
// points and never cuts inside one. (Inline: it runs once per body line.)
inline size_t AppendFlowedLine(std::string_view line, bool utf8, std::string* out) {
  if (!FlowedLineAsItIs(line)) return flowed_detail::AppendWrapped(line, utf8, out);
  if (FlowedNeedsStuffing(line)) out->push_back(' ');
  out->append(line);
  out->append("\r\n");
  return 1;
}
// The same without the text: sets `bytes` to the size AppendFlowedLine would
// append and returns the number of lines.
inline size_t FlowedLineSize(std::string_view line, bool utf8, size_t* bytes) {
  if (!FlowedLineAsItIs(line)) return flowed_detail::SizeWrapped(line, utf8, bytes);
  *bytes = line.size() + 2 + (FlowedNeedsStuffing(line) ? 1 : 0);
  return 1;
}

// Replaces CR, LF and NUL by a blank: a text taken from a message field can
// then neither end a header line nor start another one.
void MakeHeaderSafe(std::string* text);
std::string HeaderSafe(std::string_view text);

}  // namespace corvane
