#pragma once
// JSON output of corvane-tool. FTN texts are 8-bit byte strings: every byte
// becomes the character with the same code point (0x8F is written \u008f), so
// the output is lossless and plain ASCII whatever the code page.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::tool {

// Byte string -> JSON string value (Latin-1 code points, UTF-8 inside the
// json object; dump() with ensure_ascii escapes them as \u00XX).
inline nlohmann::json Bytes(const std::string& s) {
  std::string utf8;
  utf8.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return nlohmann::json(std::move(utf8));
}

// Prints one object as one line of ASCII JSON.
inline void PrintLine(const nlohmann::json& j, std::ostream& out = std::cout) {
  out << j.dump(-1, ' ', true) << '\n';
}

}  // namespace corvane::tool
