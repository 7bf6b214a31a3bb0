#pragma once
// The main configuration: lines of "KEY value". Keys are matched without
// regard to case (Windows-1251 upper-casing) and by prefix: the key PORT also
// finds a line whose key is PORTX. The first line carrying a key wins.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/CustomCfg.h"

namespace corvane {

class TTextCfg : public TCustomCfg {
 public:
  TTextCfg() = default;

  // 1-based index of the first line that begins with the upper-cased key,
  // 0 if none.
  int ExistParam(const std::string& key) const;
  // The key's value (the line after its own first word, leading blanks
  // removed, inner blanks kept); empty if the key is absent.
  std::string ParamAsString(const std::string& key) const;
  // The value as a signed 32-bit integer (decimal, or hexadecimal after "$",
  // "x" or "0x"); 0 if absent or not a number.
  int ParamAsInt(const std::string& key) const;
  // The values of every line carrying the key, in file order; nullptr if the
  // key is absent. The list is owned by this object and lives until the next
  // Clear (a re-read) or destruction.
  const std::vector<std::string>* ParamsList(const std::string& key);
  // The same values as a copy (empty when the key is absent).
  std::vector<std::string> ParamValues(const std::string& key) const;
  // Frees the cached parameter lists.
  void ClearParamLists();

  // The imported lines: comment removed, trimmed, key upper-cased.
  const std::vector<std::string>& Lines() const { return lines_; }
  // The file's line number of each imported line.
  const std::vector<int>& LineNumbers() const { return line_numbers_; }
  // The file's line number of the line ExistParam finds, 0 if none.
  int LineOfParam(const std::string& key) const;

  void Clear() override;

 protected:
  void ImportCfgLine(char* line) override;

 private:
  std::string ValueOfLine(const std::string& line) const;

  std::vector<std::string> lines_;
  std::vector<int> line_numbers_;
  std::map<std::string, std::unique_ptr<std::vector<std::string>>> param_lists_;
};

// Converts text the way ParamAsInt does: optional sign, decimal digits or
// "$"/"x"/"0x" followed by hex digits, result within int32. False when the
// text does not convert completely.
bool CfgStrToInt(const std::string& text, int* value);

}  // namespace corvane
