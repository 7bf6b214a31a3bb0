#pragma once
// Conversion between the charsets FTN texts are written in (CP866 and what a
// CHRS kludge names) and those Internet readers and writers use (KOI8-R,
// windows-1251, UTF-8, ISO-8859-x ...).
//
// A converter is built once per pair of charsets from glibc's iconv tables
// and is immutable afterwards, so any number of threads may use it at once.
// Text of an 8-bit charset converts through a 256-entry table; UTF-8 input is
// decoded code point by code point. A character the target charset lacks
// becomes a close form (iconv's transliteration: "«" -> "<<", "—" -> "-") or
// "?"; bytes that are not valid in the source charset become "?". No byte of
// the source is ever copied raw into a target it does not belong to.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

// The MIME name of a charset label, or "" for a label we do not know.
// Accepts MIME names and aliases in any letter case and the FTN CHRS/CODEPAGE
// names (FTS-5003): "CP866", "IBM866", "866", "ALT" -> "ibm866";
// "KOI8-R", "KOI8" -> "koi8-r"; "KOI8-U"; "CP1251", "WIN-1251", "WINDOWS-1251"
// -> "windows-1251"; "CP437", "IBMPC" -> "ibm437"; "CP850" -> "ibm850";
// "LATIN-1", "ISO-8859-1", "CP819" -> "iso-8859-1"; "ISO-8859-5";
// "ISO-8859-15", "LATIN-9" -> "iso-8859-15"; "UTF-8", "UTF8" -> "utf-8";
// "US-ASCII", "ASCII" -> "us-ascii".
std::string CanonicalCharset(std::string_view label);

// The charset a CHRS or CODEPAGE kludge value names ("CP866 2", "UTF-8 4",
// "LATIN-1 2"; the level number is optional): its MIME name, or "" when the
// value names nothing we know.
std::string CharsetOfChrs(std::string_view kludge_value);

// The CHRS kludge value for a MIME charset name ("ibm866" -> "CP866 2",
// "utf-8" -> "UTF-8 4", "koi8-r" -> "KOI8-R 2"); "" for an unknown name.
std::string ChrsOfCharset(std::string_view mime_name);

class TCharsetConverter {
 public:
  // Charsets by any label CanonicalCharset accepts. Throws TCorvaneError (kInvalidArgument)
  // naming the label when either is unknown.
  TCharsetConverter(std::string_view from, std::string_view to);

  const std::string& From() const { return from_; }
  const std::string& To() const { return to_; }
  // True when the conversion leaves every byte as it is (same charset, or a
  // source that is plain ASCII-compatible into itself).
  bool Identity() const { return identity_; }

  // Appends the converted text to *out.
  void Append(std::string_view text, std::string* out) const;
  std::string Convert(std::string_view text) const {
    std::string out;
    Append(text, &out);
    return out;
  }
  // Convert of a text in its own memory (a large mail is not held twice):
  // as long as no character grows, the result is written over what was
  // read; the rest, from a character that would grow, is converted apart.
  void ConvertInPlace(std::string* text) const;

 private:
  // What one source byte (8-bit source) or one code point becomes: up to 7
  // bytes, len 0 meaning "nothing" is never used (a lost character is "?").
  struct TOut {
    uint8_t len = 0;
    char bytes[7] = {};
  };
  const TOut& OutOfCodePoint(uint32_t cp) const;
  TOut MakeOut(uint32_t cp) const;

  std::string from_, to_;
  bool from_utf8_ = false, to_utf8_ = false, identity_ = false;
  std::array<TOut, 256> byte_out_{};  // 8-bit source: byte -> target bytes
  // UTF-8 source: code point -> target bytes. Code points below 0x800 (all
  // of Latin and Cyrillic) are in `low_out_`; others are made on demand and
  // kept in `high_out_` behind a lock.
  std::unique_ptr<std::array<TOut, 0x800>> low_out_;
  mutable std::mutex high_mutex_;
  mutable std::unordered_map<uint32_t, TOut> high_out_;
};

// A shared converter for the pair, made on first use and kept for the life of
// the process (there are a few dozen pairs at most). Throws as the
// constructor does for an unknown label.
const TCharsetConverter& CharsetConverter(std::string_view from, std::string_view to);

// Convenience: CharsetConverter(from, to).Convert(text).
std::string ConvertCharset(std::string_view text, std::string_view from, std::string_view to);

}  // namespace corvane
