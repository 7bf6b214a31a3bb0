#include "comp/kwFTN/AreasCfg.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/Coding.h"
#include "platform/Error.h"
#include "text/CharCase.h"
#include "text/TextUtil.h"

namespace corvane {

void TCustomAreasCfg::Clear() {
  NetAreas.clear();
  LocalAreas.clear();
  EchoAreas.clear();
  BadArea->Tag.clear();
  BadArea->Path.clear();
  DupeArea->Tag.clear();
  DupeArea->Path.clear();
}

// ---- Squish-style text ----

namespace {

// The token readers of area lines. Bytes compare as signed 8-bit values, so
// 0x80-0xFF are separators outside quotes.
class TLineTokens {
 public:
  explicit TLineTokens(std::string_view s) : s_(s) {}

  // The run of bytes above the blank; the separators after it (bytes below
  // "!") are skipped.
  std::string_view Plain() {
    size_t b = p_;
    while (p_ < s_.size() && Signed(s_[p_]) > 0x20) ++p_;
    std::string_view t = s_.substr(b, p_ - b);
    SkipSeparators();
    return t;
  }

  // The run of bytes above the double quote; a run that stops at a double
  // quote goes on to the next one (or the end). The byte that ends the token
  // is dropped, then the separators are skipped.
  std::string_view Option() {
    size_t b = p_;
    while (p_ < s_.size() && Signed(s_[p_]) > 0x22) ++p_;
    if (p_ < s_.size() && s_[p_] == '"') {
      size_t q = s_.find('"', p_ + 1);
      p_ = q == std::string_view::npos ? s_.size() : q;
    }
    std::string_view t = s_.substr(b, p_ - b);
    if (p_ < s_.size()) ++p_;
    SkipSeparators();
    return t;
  }

  bool AtEnd() const { return p_ >= s_.size(); }

 private:
  static int Signed(char c) { return static_cast<signed char>(c); }
  void SkipSeparators() {
    while (p_ < s_.size() && Signed(s_[p_]) < 0x21) ++p_;
  }

  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

void TSquishCfg::ImportCfgLine(char* line) { ImportLine(std::string_view(line, std::strlen(line))); }

void TSquishCfg::ImportLine(std::string_view line) {
  if (size_t z = line.find('\0'); z != std::string_view::npos) line = line.substr(0, z);
  // The line ending is not part of an unclosed quoted description.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string s(line);
  UpperBuff1251(s.data(), std::min<size_t>(9, s.size()));
  std::string_view v(s);
  if (v.starts_with("ECHOAREA"))
    AddArea(EchoAreas, v);
  else if (v.starts_with("NETAREA"))
    AddArea(NetAreas, v);
  else if (v.starts_with("LOCALAREA"))
    AddArea(LocalAreas, v);
  else if (v.starts_with("BADAREA"))
    SetArea(*BadArea, v);
  else if (v.starts_with("DUPEAREA"))
    SetArea(*DupeArea, v);
}

void TSquishCfg::AddArea(TAreaList& list, std::string_view line) {
  auto area = std::make_unique<TAreaInfo>();
  SetArea(*area, line);
  area->Line = ScanLine();
  list.push_back(std::move(area));
}

void TSquishCfg::SetArea(TAreaInfo& area, std::string_view line) {
  TLineTokens t(line);
  t.Plain();  // keyword
  std::string_view tag = t.Plain();
  area.Tag = TagLowerCase ? LowerCase1251(tag) : std::string(tag);
  std::string_view path = t.Plain();
  if (SameTextAscii(path, "Passthrough")) {
    area.Path.clear();
    area.Passthrough = true;
  } else {
    area.Path.clear();
    // A path without a drive gets the configuration file's drive (empty on
    // POSIX, where nothing is added).
    if (path.size() >= 2 && path[1] != ':' && path[1] != '\\' && !Drive().empty())
      area.Path = Drive() + ":";
    area.Path.append(path);
  }
  while (!t.AtEnd()) {
    std::string_view o = t.Option();
    if (o == "-$") {
      area.BaseType = 2;
    } else if (o == "-j") {
      area.BaseType = 3;
    } else if (o == "-0") {
      area.Passthrough = true;
    } else if (o == "-g") {
      std::string_view g = t.Plain();
      area.Group = g.empty() ? '\0' : g[0];
    } else if (o == "-b") {
      if (SameTextAscii(t.Plain(), "Squish")) area.BaseType = 2;
    } else {
      if (StartsWithAsciiNoCase(o, "-$g")) {
        if (o.size() > 3 && o[3] == '#') {
          unsigned n = 0;
          for (size_t i = 4; i < o.size() && i < 7 && IsAsciiDigit(o[i]); ++i)
            n = n * 10 + static_cast<unsigned>(o[i] - '0');
          area.Group = static_cast<char>(static_cast<unsigned char>(n & 0xFF));
        } else {
          area.Group = o.size() > 3 ? o[3] : '\0';
        }
      }
      if (o.starts_with("-$n")) {
        std::string_view d = o.substr(3);
        if (!d.empty() && d[0] == '"') d.remove_prefix(1);
        area.Description = d;
      }
    }
  }
  if (area.Description.empty()) area.Description = area.Tag;
}

// ---- Fastecho-style binary ----

void TFastechoCfg::Scan(std::FILE* stream) {
  const std::string error = "Scan file error. Filename: " + Path();
  struct stat st {};
  if (fstat(fileno(stream), &st) != 0) throw TCorvaneError(error, ErrorKind::kCorruption);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  char header[kHeaderSize];
  if (std::fread(header, 1, kHeaderSize, stream) != kHeaderSize)
    throw TCorvaneError(error, ErrorKind::kCorruption);
  const uint64_t node_count = DecodeFixed16(header + 6);
  const uint64_t area_count = DecodeFixed16(header + 8);
  const uint64_t node_size = DecodeFixed16(header + 4638);
  const uint64_t ext_size = DecodeFixed32(header + 4640);
  // Node records and the extension block are skipped; the areas must start
  // inside the file (seeking past its end would succeed and read nothing).
  const uint64_t areas_at = kHeaderSize + node_count * node_size + ext_size;
  if (areas_at > file_size || std::fseek(stream, static_cast<long>(areas_at), SEEK_SET) != 0)
    throw TCorvaneError(error, ErrorKind::kCorruption);

  char rec[kAreaRecordSize];
  for (uint64_t i = 0; i < area_count; ++i) {
    if (std::fread(rec, 1, kAreaRecordSize, stream) != kAreaRecordSize)
      throw TCorvaneError(error, ErrorKind::kCorruption);
    if (DecodeFixed16(rec + 52) != 0x4000) continue;
    const auto flags = static_cast<uint8_t>(rec[62]);
    const int storage = flags & 0x0F;
    TAreaList* list = nullptr;
    switch (flags >> 4) {
      case 0: list = &EchoAreas; break;
      case 1: list = &NetAreas; break;
      case 2: list = &LocalAreas; break;
      default: continue;
    }
    auto area = std::make_unique<TAreaInfo>();
    area->Tag = FixedText(rec, 52);
    area->Group = static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(rec[61]) + 65));
    area->BaseType = static_cast<uint8_t>(storage);
    area->Passthrough = storage == 7;
    area->Path = FixedText(rec + 82, 56);
    area->Description = FixedText(rec + 138, 52);
    list->push_back(std::move(area));
  }
}

}  // namespace corvane
