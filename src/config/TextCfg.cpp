/*
 * Reads the main configuration's "KEY value" lines and answers lookups on them. ImportCfgLine
 * upper-cases each line's first word and stores the trimmed line, with its file line number in a
 * parallel vector. Every lookup scans those lines in file order by prefix, so the first match
 * wins. ParamsList caches each key's values, so the pointer it returns stays valid until Clear.
 */
#include "config/TextCfg.h"

#include <cstdint>
#include <cstring>

#include "text/CharCase.h"

namespace corvane {

bool CfgStrToInt(const std::string& text, int* value) {
  size_t i = 0;
  while (i < text.size() && IsTrimByte(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // An empty text, a lone sign or a lone "$" gives false rather than 0.
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
    // The 2^32 limit stops int64 from overflowing and still lets hex values up to $FFFFFFFF reach
    // the wrap below: "$FFFFFFFF" accumulates 4294967295.
    if (v > (int64_t{1} << 32)) return false;
  }
  if (negative) v = -v;
  // Only unsigned hex wraps: "$80000000" becomes INT32_MIN, while decimal 4294967295 fails the
  // range check.
  if (base == 16 && !negative && v > INT32_MAX && v <= UINT32_MAX) v -= (int64_t{1} << 32);  // $FFFFFFFF = -1
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

void TTextCfg::Clear() {
  lines_.clear();
  line_numbers_.clear();
  ClearParamLists();
}

void TTextCfg::ClearParamLists() { param_lists_.clear(); }

void TTextCfg::ImportCfgLine(char* line) {
  size_t key_len = 0;
  while (line[key_len] != '\0' && !IsCfgBlank(line[key_len])) ++key_len;
  // Only the key is upper-cased, so values keep their case; lookups upper-case their key the same
  // way.
  UpperBuff1251(line, key_len);
  lines_.push_back(TrimRightCfg(line));
  // LineOfParam indexes this vector with ExistParam's index, so it must stay aligned with lines_.
  line_numbers_.push_back(ScanLine());
}

int TTextCfg::LineOfParam(const std::string& key) const {
  int i = ExistParam(key);
  return i == 0 ? 0 : line_numbers_[static_cast<size_t>(i - 1)];
}

int TTextCfg::ExistParam(const std::string& key) const {
  std::string k = UpperCase1251(key);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].compare(0, k.size(), k) == 0) return static_cast<int>(i + 1);
  }
  return 0;
}

std::string TTextCfg::ValueOfLine(const std::string& line) const {
  size_t i = 0;
  while (i < line.size() && line[i] != '\0' && !IsCfgBlank(line[i])) ++i;
  return TrimLeftCfg(line.substr(i));
}

std::string TTextCfg::ParamAsString(const std::string& key) const {
  int i = ExistParam(key);
  if (i == 0) return std::string();
  return ValueOfLine(lines_[static_cast<size_t>(i - 1)]);
}

int TTextCfg::ParamAsInt(const std::string& key) const {
  int v = 0;
  return CfgStrToInt(ParamAsString(key), &v) ? v : 0;
}

std::vector<std::string> TTextCfg::ParamValues(const std::string& key) const {
  const std::string k = UpperCase1251(key);
  std::vector<std::string> values;
  for (const auto& line : lines_)
    if (line.compare(0, k.size(), k) == 0) values.push_back(ValueOfLine(line));
  return values;
}

const std::vector<std::string>* TTextCfg::ParamsList(const std::string& key) {
  std::string k = UpperCase1251(key);
  auto it = param_lists_.find(k);
  if (it != param_lists_.end()) return it->second.get();
  auto list = std::make_unique<std::vector<std::string>>(ParamValues(key));
  // An absent key is not cached; each later call scans again and returns nullptr again.
  if (list->empty()) return nullptr;
  return param_lists_.emplace(k, std::move(list)).first->second.get();
}

}  // namespace corvane
