#pragma once
// Byte upper-casing in the Windows-1251 code page: ASCII letters and the
// Cyrillic letters of the code page (Russian, Ukrainian, Belarusian, Serbian,
// Macedonian). Every other byte is returned unchanged. Configuration keys,
// user names and command words are compared through these functions.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The upper-case form of one byte.
char UpperChar1251(char c);

// Upper-cases `size` bytes at `p` in place.
void UpperBuff1251(char* p, size_t size);

// Returns the upper-cased copy of `s`.
std::string UpperCase1251(std::string_view s);

}  // namespace corvane
