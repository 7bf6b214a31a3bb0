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

// Appends one text line (without its line end) as format=flowed lines, each
// ended by CR LF, and returns how many lines it appended. A line of up to
// kFlowedMaxLine characters is sent as it is, less trailing blanks (which
// would read as a soft break; the signature separator "-- " keeps its own).
// A longer one is cut after a blank at or before kFlowedWrapColumn, so that
// each piece but the last ends with the blank (a soft break); when no blank
// lies that early the first blank after it is taken, and a run without any
// blank is cut hard at kFlowedHardLimit octets. Lines beginning with a
// blank, ">" or "From " are space-stuffed. `utf8` counts characters as code
// points and never cuts inside one.
size_t AppendFlowedLine(std::string_view line, bool utf8, std::string* out);
// The same without the text: sets `bytes` to the size AppendFlowedLine would
// append and returns the number of lines.
size_t FlowedLineSize(std::string_view line, bool utf8, size_t* bytes);

// Replaces CR, LF and NUL by a blank: a text taken from a message field can
// then neither end a header line nor start another one.
void MakeHeaderSafe(std::string* text);
std::string HeaderSafe(std::string_view text);

}  // namespace corvane
