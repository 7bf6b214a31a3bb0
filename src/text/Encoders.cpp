/*
 * Uuencodes file attachments and converts base64 both ways. IncludeAttachAsUUE reads a file and
 * passes its bare name and bytes to AppendAttachAsUUE, which wraps the lines from UUEncode in a
 * begin/end frame. UUEncodeFile reads a stream the same way for UUEncode alone. Base64Decode looks
 * each byte up in a table built at compile time from the same alphabet that Base64Encode writes
 * with.
 */
#include "text/Encoders.h"

#include <array>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <iterator>

namespace corvane {

namespace {

// A zero sextet is written as "`" instead of a blank, so no line holds spaces; the values 1 to 63
// become "!" to "_".
char UUChar(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

}  // namespace

std::string UUEncodeFile(std::istream& in) {
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return UUEncode(data);
}

std::string UUEncode(std::string_view data) {
  std::string out;
  // A full line takes 62 bytes: one length character, 60 characters for 45 bytes and one LF. The
  // extra 64 cover a last partial line and the closing "`" line.
  out.reserve(data.size() / 45 * 62 + 64);
  for (;;) {
    const size_t n = std::min<size_t>(data.size(), 45);
    const char* buf = data.data();
    data.remove_prefix(n);
    // The length character counts real bytes: 45 gives "M" and 3 gives "#". The last pass, with n
    // == 0, writes the empty "`" line and ends the loop.
    out.push_back(n == 0 ? '`' : static_cast<char>(n + 32));
    // A short last group is padded with zero bytes, so every line holds a multiple of four
    // characters; the length character tells how many decoded bytes are real.
    for (size_t i = 0; i < n; i += 3) {
      const unsigned b0 = static_cast<unsigned char>(buf[i]);
      const unsigned b1 = i + 1 < n ? static_cast<unsigned char>(buf[i + 1]) : 0u;
      const unsigned b2 = i + 2 < n ? static_cast<unsigned char>(buf[i + 2]) : 0u;
      out.push_back(UUChar(b0 >> 2));
      out.push_back(UUChar(((b0 & 3) << 4) | (b1 >> 4)));
      out.push_back(UUChar(((b1 & 15) << 2) | (b2 >> 6)));
      out.push_back(UUChar(b2 & 63));
    }
    out.push_back('\n');
    if (n == 0) break;
  }
  return out;
}

void IncludeAttachAsUUE(std::string* text, const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return;
  size_t slash = file_name.find_last_of("/\\");
  // Folders are stripped at the last "/" or "\", so "C:\in\a.zip" and "in/a.zip" both become
  // "a.zip".
  std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AppendAttachAsUUE(text, base, data);
}

void AppendAttachAsUUE(std::string* text, std::string_view base, std::string_view content) {
  std::string encoded = UUEncode(content);
  // The frame adds 17 bytes ("\r\nbegin 666 ", "\r\n", "end"), which fits in the 20 reserved.
  text->reserve(text->size() + encoded.size() + base.size() + 20);
  text->append("\r\nbegin 666 ");
  text->append(base);
  text->append("\r\n");
  text->append(encoded);
  text->append("end");
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct TDecodeTable {
  std::array<int8_t, 256> v{};
  constexpr TDecodeTable() {
    // Every byte starts as -1, so "=" and any byte outside the alphabet read as invalid.
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr TDecodeTable kDecode;

}  // namespace

std::string Base64Decode(std::string_view text) {
  size_t len = text.size();
  size_t pad = 0;
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  // Padding is accepted only when it completes a group of four: "TWE=" passes and "TWE==" gives
  // the empty result. Unpadded "TWE" is accepted as it is.
  if (pad > 0 && (len + pad) % 4 != 0) return {};
  // A single leftover character carries 6 bits, which is not a whole byte, so such input is
  // rejected.
  if (len % 4 == 1) return {};
  std::string out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t d = kDecode.v[static_cast<unsigned char>(text[i])];
    if (d < 0) return {};
    // Each character adds 6 bits, and a byte is emitted as soon as 8 are held. Fewer than 8 bits
    // left after the last character are dropped, so "TWE" (18 bits) gives the two bytes "Ma".
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes remain here: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace corvane
