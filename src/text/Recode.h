#pragma once
// Byte-for-byte recoding between the code page of the message bases (866),
// KOI8-R and the Windows ANSI page (1251). Every function works in a single
// pass with at most one table lookup per byte and allocates nothing.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using TCharTable = std::array<unsigned char, 256>;

// Code page 866 -> KOI8-R and back. Both are permutations of 0..255 and each
// is the inverse of the other; the eight characters that exist in only one of
// the pages are paired (866 <-> KOI8-R): F2-99 F3-98 F4-93 F5-9B F6-9F F7-97
// FC-BF FD-9D.
extern const TCharTable DosKoiTable;
extern const TCharTable KoiDosTable;
// The OEM <-> ANSI conversion (866 <-> 1251). Characters of both pages map
// exactly; the others (box drawing, typographic quotes ...) map to the
// nearest look-alike, so these two are not permutations.
extern const TCharTable OemAnsiTable;
extern const TCharTable AnsiOemTable;

// Recoding mode of a connection, chosen per user by his Charset.
enum TTranslitMode : int {
  tmKoi = 0,   // 866 <-> KOI8-R (the default)
  tmAnsi = 1,  // OEM <-> ANSI
  tmNone = 2,  // unchanged
  tmUtf8 = 3,  // 866 <-> UTF-8
};
// "OEM" -> tmNone, "ANSI" -> tmAnsi, "UTF-8" or "UTF8" -> tmUtf8 (any case),
// anything else -> tmKoi.
TTranslitMode TranslitModeOf(std::string_view charset);
// The MIME name of the charset a client of the mode gets: koi8-r,
// windows-1251, ibm866 or utf-8.
std::string_view CharsetOfTranslit(TTranslitMode mode);
// The mode whose charset is `label` (any name CanonicalCharset knows for
// one of the four); false for another charset.
bool TranslitModeOfCharset(std::string_view label, TTranslitMode* mode);

// Zero-terminated forms: dst[i] = table[src[i]] up to (not including) the
// terminating zero, which is not copied. src and dst may be the same buffer.
void RecodeByTable(const char* src, char* dst, const TCharTable& table);
void RecodeDosKoi(const char* src, char* dst);
void RecodeKoiDos(const char* src, char* dst);
void OemToAnsi(const char* src, char* dst);
void AnsiToOem(const char* src, char* dst);
// Copies the zero-terminated text, writing "H" for every 0x8D (the FTN soft
// line break, in 866 the Cyrillic letter that looks like H).
void ReplaceSoftCR(const char* src, char* dst);

// std::string forms, in place over every byte of the string (byte 0 maps to
// itself in every table, so these agree with the forms above up to the
// first zero).
void RecodeByTable(std::string* s, const TCharTable& table);
inline void RecodeDosKoi(std::string* s) { RecodeByTable(s, DosKoiTable); }
inline void RecodeKoiDos(std::string* s) { RecodeByTable(s, KoiDosTable); }
inline void OemToAnsi(std::string* s) { RecodeByTable(s, OemAnsiTable); }
inline void AnsiToOem(std::string* s) { RecodeByTable(s, AnsiOemTable); }
void ReplaceSoftCR(std::string* s);

// Base text (866) towards a client of the given mode, and client text back
// to 866 (without the soft-CR replacement, which posting adds itself).
void RecodeToClient(std::string* s, TTranslitMode mode);
void RecodeFromClient(std::string* s, TTranslitMode mode);
// Text of a message stored in `charset` (a MIME name; "" or unknown: 866)
// towards a client of the mode. A character the client's charset lacks
// becomes a close ASCII form or "?".
void RecodeToClient(std::string* s, std::string_view charset, TTranslitMode mode);
// True when RecodeToClient(s, charset, mode) maps each byte through one
// table (`*table`; nullptr: the text stays as it is) that keeps every byte
// below 0x80 and maps the others to bytes of 0x80 and above: the lines,
// blanks and ASCII of the text stay where they are.
bool RecodesByteForByte(std::string_view charset, TTranslitMode mode, const TCharTable** table);

}  // namespace corvane
