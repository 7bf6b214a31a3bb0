#pragma once
// Little-endian encoding helpers for the binary FTN formats (packets, Squish,
// JAM, *.MSG). Values are built from bytes with shifts, whatever the host's
// byte order; nothing is read by casting structs onto file bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace corvane {

inline uint16_t DecodeFixed16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t DecodeFixed32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline void EncodeFixed16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}
inline void EncodeFixed32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>((v >> 8) & 0xff);
  p[2] = static_cast<char>((v >> 16) & 0xff);
  p[3] = static_cast<char>(v >> 24);
}
inline void PutFixed8(std::string* dst, uint8_t v) { dst->push_back(static_cast<char>(v)); }
inline void PutFixed16(std::string* dst, uint16_t v) {
  char buf[2];
  EncodeFixed16(buf, v);
  dst->append(buf, 2);
}
inline void PutFixed32(std::string* dst, uint32_t v) {
  char buf[4];
  EncodeFixed32(buf, v);
  dst->append(buf, 4);
}
// Appends `s` cut or NUL-padded to exactly `width` bytes (fixed text fields).
inline void PutFixedText(std::string* dst, std::string_view s, size_t width) {
  size_t n = s.size() < width ? s.size() : width;
  dst->append(s.data(), n);
  dst->append(width - n, '\0');
}
// Text of a fixed NUL-padded field: the bytes up to the first NUL.
inline std::string FixedText(const char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  return std::string(p, n);
}

// A cursor over a byte span. Every get checks the bytes left and throws a
// corruption error rather than read past the end.
class TByteReader {
 public:
  TByteReader(const char* data, size_t size) : p_(data), end_(data + size) {}
  explicit TByteReader(std::string_view s) : TByteReader(s.data(), s.size()) {}

  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  const char* Pos() const { return p_; }
  bool AtEnd() const { return p_ == end_; }

  uint8_t Get8() {
    Need(1);
    return static_cast<uint8_t>(*p_++);
  }
  uint16_t Get16() {
    Need(2);
    uint16_t v = DecodeFixed16(p_);
    p_ += 2;
    return v;
  }
  uint32_t Get32() {
    Need(4);
    uint32_t v = DecodeFixed32(p_);
    p_ += 4;
    return v;
  }
  // The next n bytes where they are (valid as long as the reader's bytes).
  std::string_view GetView(size_t n) {
    Need(n);
    std::string_view v(p_, n);
    p_ += n;
    return v;
  }
  std::string GetBytes(size_t n) {
    Need(n);
    std::string s(p_, n);
    p_ += n;
    return s;
  }
  std::string GetFixedText(size_t width) {
    Need(width);
    std::string s = FixedText(p_, width);
    p_ += width;
    return s;
  }
  // NUL-terminated text of at most `max` bytes (terminator included in the
  // count); a missing terminator within the span is a corruption.
  std::string GetCString(size_t max) {
    size_t limit = Left() < max ? Left() : max;
    const void* z = std::memchr(p_, 0, limit);
    if (z == nullptr) throw TCorvaneError("Unterminated text field", ErrorKind::kCorruption);
    size_t n = static_cast<size_t>(static_cast<const char*>(z) - p_);
    std::string s(p_, n);
    p_ += n + 1;
    return s;
  }
  void Skip(size_t n) {
    Need(n);
    p_ += n;
  }

 private:
  void Need(size_t n) const {
    if (Left() < n) throw TCorvaneError("Truncated data", ErrorKind::kCorruption);
  }
  const char* p_;
  const char* end_;
};

}  // namespace corvane
