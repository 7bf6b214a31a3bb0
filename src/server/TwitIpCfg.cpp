/*
 * Matches address text against wildcard masks and fills four address lists from configuration
 * lines. Masks use '*' for any run, '?' for one byte and '[...]' sets with ranges and '!'
 * negation, comparing bytes after UpperChar1251 folding. ListMatches trims each entry and skips
 * empty ones. ImportCfgLine picks the list by a ten-letter key and stores the rest of the line.
 */
#include "server/TwitIpCfg.h"

#include <cstring>

#include "text/CharCase.h"

namespace corvane {
namespace {

char Fold(char c) { return UpperChar1251(c); }

// Matches one "[...]" set at `m` (pointing after '['); sets `end` to the byte
// after the closing ']'. An unclosed set matches nothing.
bool MatchSet(const char* m, char c, const char** end) {
  bool negate = false;
  if (*m == '!') {
    negate = true;
    ++m;
  }
  bool found = false;
  const char* p = m;
  // A ']' right after '[' (or after '!') is taken as a member, not as the closing bracket; e.g.
  // "[]x]" holds ']' and 'x'.
  while (*p != '\0' && (*p != ']' || p == m)) {
    unsigned char lo = static_cast<unsigned char>(Fold(*p));
    unsigned char hi = lo;
    // A '-' followed by ']' or the end is a plain member, so "[a-]" holds 'a' and '-'.
    if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
      hi = static_cast<unsigned char>(Fold(p[2]));
      p += 3;
    } else {
      ++p;
    }
    auto u = static_cast<unsigned char>(Fold(c));
    if (u >= lo && u <= hi) found = true;
  }
  if (*p != ']') {
    *end = p;
    return false;
  }
  *end = p + 1;
  return found != negate;
}

bool Match(const char* t, const char* te, const char* m) {
  while (*m != '\0') {
    if (*m == '*') {
      while (*m == '*') ++m;
      if (*m == '\0') return true;
      // Tries each suffix, including the empty one at te, recursing on the rest of the mask; the
      // backtracking cost grows with the number of stars.
      for (const char* s = t; s <= te; ++s) {
        if (Match(s, te, m)) return true;
      }
      return false;
    }
    if (t == te) return false;
    if (*m == '?') {
      ++m;
    } else if (*m == '[') {
      const char* next = nullptr;
      if (!MatchSet(m + 1, *t, &next)) return false;
      m = next;
    } else {
      if (Fold(*m) != Fold(*t)) return false;
      ++m;
    }
    ++t;
  }
  return t == te;
}

}  // namespace

bool MatchesMask(const std::string& text, const std::string& mask) {
  return Match(text.data(), text.data() + text.size(), mask.c_str());
}

bool TTwitIpCfg::ListMatches(const std::vector<std::string>& list, const std::string& address) {
  for (const auto& entry : list) {
    std::string pattern = TrimCfg(entry);
    if (!pattern.empty() && MatchesMask(address, pattern)) return true;
  }
  return false;
}

void TTwitIpCfg::Clear() {
  general_.clear();
  nntp_.clear();
  smtp_.clear();
  pop3_.clear();
}

void TTwitIpCfg::ImportCfgLine(char* line) {
  constexpr size_t kKeyLen = 10;
  size_t len = std::strlen(line);
  // Only the first ten bytes are upper-cased, so keys match in any case while the value keeps its
  // own case.
  UpperBuff1251(line, len < kKeyLen ? len : kKeyLen);
  std::vector<std::string>* list = nullptr;
  if (std::strncmp(line, "TWITIPADDR", kKeyLen) == 0) list = &general_;
  else if (std::strncmp(line, "NNTPTWITIP", kKeyLen) == 0) list = &nntp_;
  else if (std::strncmp(line, "SMTPTWITIP", kKeyLen) == 0) list = &smtp_;
  else if (std::strncmp(line, "POP3TWITIP", kKeyLen) == 0) list = &pop3_;
  if (list == nullptr) return;
  // The byte after the key is skipped whatever it is, then blanks and TABs.
  const char* p = line + kKeyLen;
  if (*p != '\0') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  list->emplace_back(p);
}

}  // namespace corvane
