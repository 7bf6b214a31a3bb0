#pragma once
// The tosser's area list, read from its own configuration: a Squish-style
// text file (TSquishCfg) or a Fastecho-style binary file (TFastechoCfg).
// Every area becomes a TAreaInfo in one of the lists; only echo areas are
// published as newsgroups.
//
// Squish-style lines (keyword case does not matter):
//   EchoArea TAG path [options]     NetArea / LocalArea TAG path [options]
//   BadArea TAG path [options]      DupeArea TAG path [options]
// path "Passthrough" = no local base. Options: -$ Squish, -j JAM, -0
// passthrough, -g X group, -b Squish, -$gX / -$g#NNN group, -$n"Text"
// description.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/CustomCfg.h"

namespace corvane {

class TAreaInfo {
 public:
  virtual ~TAreaInfo() = default;

  std::string MasqueradeFile;  // set only on a news session's own instance
  std::string Tag;
  std::string Path;         // base path without extension; empty = passthrough
  std::string Description;  // = Tag when the text configuration gives none
  uint8_t BaseType = 0;     // 0 not stated, 2 Squish, 3 JAM (binary: as stored)
  char Group = 0;           // group letter or number; 0 = none
  bool Passthrough = false;
  int Line = 0;             // line of the text area file; 0 = not known
};

using TAreaList = std::vector<std::unique_ptr<TAreaInfo>>;

class TCustomAreasCfg : public TCustomCfg {
 public:
  TCustomAreasCfg()
      : BadArea(std::make_unique<TAreaInfo>()), DupeArea(std::make_unique<TAreaInfo>()) {}

  std::unique_ptr<TAreaInfo> BadArea;
  std::unique_ptr<TAreaInfo> DupeArea;
  TAreaList NetAreas;
  TAreaList LocalAreas;
  TAreaList EchoAreas;

 protected:
  // Empties the lists; Tag and Path of BadArea and DupeArea are emptied,
  // their other fields kept.
  void Clear() override;
};

class TSquishCfg : public TCustomAreasCfg {
 public:
  bool TagLowerCase = false;

  // One line as the scanner passes it (comment cut, leading blanks skipped).
  void ImportLine(std::string_view line);
  void AddArea(TAreaList& list, std::string_view line);
  void SetArea(TAreaInfo& area, std::string_view line);

 protected:
  void ImportCfgLine(char* line) override;
};

// Fastecho-style binary configuration: a 4644-byte header (node count at 6,
// area count at 8, node record size at 4638, extension block size at 4640),
// the node records and the extension block (skipped), then the area records
// of 190 bytes: tag (52, at 0), board number (at 52, taken when 0x4000),
// group (at 61, 0 = "A"), storage | kind << 4 (at 62; kind 0 echo, 1 net,
// 2 local), base path (56, at 82), description (52, at 138).
// A file too short for what its header announces is refused with
// "Scan file error. Filename: <path>"; areas read before that stay.
class TFastechoCfg : public TCustomAreasCfg {
 public:
  static constexpr size_t kHeaderSize = 4644;
  static constexpr size_t kAreaRecordSize = 190;

 protected:
  void Scan(std::FILE* stream) override;
  void ImportCfgLine(char*) override {}
};

}  // namespace corvane
