#include "text/MimeEncode.h"

#include <algorithm>

namespace corvane {

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the pieces of a flowed line go: appended to a text, or only
// counted (the size of an article without building it).
struct TAppendPieces {
  std::string* out;
  // Appends a piece as one output line, space-stuffed where a flowed reader
  // would otherwise take its first bytes for stuffing or a quote.
  void operator()(std::string_view piece) const {
    if (FlowedNeedsStuffing(piece)) out->push_back(' ');
    out->append(piece);
    out->append("\r\n");
  }
};

struct TCountPieces {
  size_t* bytes;
  void operator()(std::string_view piece) const {
    *bytes += piece.size() + 2 + (FlowedNeedsStuffing(piece) ? 1 : 0);
  }
};

std::string_view WithoutTrailingBlanks(std::string_view s) {
  if (s == "-- ") return s;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cuts one text line into flowed pieces and hands each to `emit`; returns
// how many there are.
template <typename Emit>
size_t FlowLine(std::string_view line, bool utf8, const Emit& emit) {
  // Byte position just past the first `chars` characters (or the end).
  auto position_of = [utf8](std::string_view s, size_t chars) {
    if (!utf8) return std::min(chars, s.size());
    for (size_t i = 0, n = 0; i < s.size(); ++i)
      if (!IsContinuation(s[i]) && n++ == chars) return i;
    return s.size();
  };
  // Trailing blanks go first: a flowed line that ends in one is soft.
  std::string_view rest = WithoutTrailingBlanks(line);
  for (size_t count = 1;; ++count) {
    if (position_of(rest, kFlowedMaxLine) >= rest.size()) {
      emit(rest);
      return count;
    }
    // The piece ends with the last blank before the wrap column ...
    const size_t wrap = position_of(rest, kFlowedWrapColumn);
    size_t cut = 0;
    for (size_t i = wrap; i-- > 1 && cut == 0;)
      if (rest[i] == ' ') cut = i + 1;
    if (cut == 0) {
      // ... or with the first one after it, while the piece stays short
      // enough; a run without a blank is cut hard.
      size_t blank = rest.find(' ', wrap);
      if (blank != std::string_view::npos && blank + 1 <= kFlowedHardLimit) {
        cut = blank + 1;
      } else if (rest.size() <= kFlowedHardLimit) {
        emit(rest);
        return count;
      } else {
        cut = kFlowedHardLimit;
        while (utf8 && cut > 1 && IsContinuation(rest[cut])) --cut;
      }
    }
    emit(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
}

}  // namespace

namespace flowed_detail {

size_t AppendWrapped(std::string_view line, bool utf8, std::string* out) {
  return FlowLine(line, utf8, TAppendPieces{out});
}

size_t SizeWrapped(std::string_view line, bool utf8, size_t* bytes) {
  *bytes = 0;
  return FlowLine(line, utf8, TCountPieces{bytes});
}

}  // namespace flowed_detail

void MakeHeaderSafe(std::string* text) {
  for (char& c : *text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
}

std::string HeaderSafe(std::string_view text) {
  std::string s(text);
  MakeHeaderSafe(&s);
  return s;
}

}  // namespace corvane
