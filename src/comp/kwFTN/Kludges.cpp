/*
 * Parses, stores and writes FTN kludge lines, and turns MSGID values into RFC Message-IDs. TKludge
 * splits one line into a name and a value. TCustomKludges keeps the kludges in order, fills them
 * from text with Import, and writes them back with AppendExport, each ended by CR. MSGID2MessageId
 * and ExtractFTNAddr build the "p.f.n.z" host form of an FTN address; the first takes a fast path
 * for plain addresses and falls back to TCommonAddress.
 */
#include "comp/kwFTN/Kludges.h"

#include <algorithm>
#include <charconv>

#include "comp/kwFTN/FTNAddress.h"
#include "text/TextUtil.h"

namespace corvane {

TKludge::TKludge(std::string_view line) {
  // Splits at the first blank: "MSGID: 2:5020/1 1a2b" gives the name "MSGID:" and the value
  // "2:5020/1 1a2b". A line with no blank becomes the name, untrimmed, with an empty value.
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    Name = line;
  } else {
    Name = TrimView(line.substr(0, sp));
    Value = TrimView(line.substr(sp + 1));
  }
}

TKludge::TKludge(std::string_view name, std::string_view value)
    : Name(TrimView(name)), Value(TrimView(value)) {}

void AppendKludgeText(std::string* out, std::string_view name, std::string_view value) {
  // SEEN-BY and AREA lines are written without the ^A, and AREA gets no blank either, so "AREA:"
  // and "FIDO" give "AREA:FIDO".
  if (SameTextAscii(name, "SEEN-BY:")) {
    out->append(name);
    out->push_back(' ');
  } else if (SameTextAscii(name, "AREA:")) {
    out->append(name);
  } else {
    out->push_back('\x01');
    out->append(name);
    out->push_back(' ');
  }
  out->append(value);
}

void TKludge::AppendKludgeString(std::string* out) const { AppendKludgeText(out, Name, Value); }

std::string TKludge::GetKludgeString() const {
  std::string s;
  AppendKludgeString(&s);
  return s;
}

bool KludgeNameMatches(std::string_view kludge_name, std::string_view wanted) {
  // One trailing colon is dropped on each side and case is ignored, so "msgid" matches "MSGID:".
  if (!wanted.empty() && wanted.back() == ':') wanted.remove_suffix(1);
  if (!kludge_name.empty() && kludge_name.back() == ':') kludge_name.remove_suffix(1);
  return SameTextAscii(kludge_name, wanted);
}

void TCustomKludges::Import(std::string_view text) {
  text = TrimView(text);
  items_.clear();
  items_.reserve(text.size() / 16 + 1);  // kludge lines are rarely shorter
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t e = i;
    while (e < n && text[e] != '\r' && text[e] != '\n' && text[e] != '\x01') ++e;
    items_.emplace_back(text.substr(i, e - i));
    if (e >= n) return;
    // ^A counts as CR; CR LF is one break.
    if ((text[e] == '\r' || text[e] == '\x01') && e + 1 < n && text[e + 1] == '\n') ++e;
    i = e + 1;
  }
}

void TCustomKludges::AppendExport(std::string* out) const {
  for (const auto& k : items_) {
    // Kludges without a value are never written, so one just created by KludgeByName stays out
    // until its value is set.
    if (k.Value.empty()) continue;
    k.AppendKludgeString(out);
    out->push_back('\r');
  }
}

std::string TCustomKludges::Export() const {
  std::string s;
  AppendExport(&s);
  return s;
}

void TCustomKludges::SaveToStream(std::ostream& out) const {
  std::string s;
  AppendExport(&s);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void TCustomKludges::Add(TKludge kludge) { items_.push_back(std::move(kludge)); }

void TCustomKludges::Delete(std::string_view name) {
  // Unlike Find, this compares names whole, so Delete("MSGID") does not remove a kludge named
  // "MSGID:".
  std::erase_if(items_, [name](const TKludge& k) { return SameTextAscii(k.Name, name); });
}

const TKludge* TCustomKludges::Find(std::string_view name) const {
  for (const auto& k : items_)
    if (KludgeNameMatches(k.Name, name)) return &k;
  return nullptr;
}

std::string_view TCustomKludges::ValueOf(std::string_view name) const {
  const TKludge* k = Find(name);
  // The view points into the stored kludge, and it is empty both when the kludge is missing and
  // when its value is empty.
  return k ? std::string_view(k->Value) : std::string_view();
}

TKludge& TCustomKludges::KludgeByName(std::string_view name) {
  for (auto& k : items_)
    if (KludgeNameMatches(k.Name, name)) return k;
  // A missing kludge is appended with the name as given and an empty value; the returned reference
  // lasts until items_ next changes size.
  TKludge k;
  k.Name = name;
  items_.push_back(std::move(k));
  return items_.back();
}

namespace {

// "p<point>.f<node>.n<net>.z<zone>", the host part of an FTN address in RFC form.
void AppendRfcHost(std::string* out, uint32_t zone, uint32_t net, uint32_t node, uint32_t point) {
  // Example: zone 2, net 5020, node 1, point 3 give "p3.f1.n5020.z2".
  out->push_back('p');
  AppendDecimal(out, point);
  out->append(".f");
  AppendDecimal(out, node);
  out->append(".n");
  AppendDecimal(out, net);
  out->append(".z");
  AppendDecimal(out, zone);
}

// A decimal number of 1 to 9 digits at s[*pos], nothing else (no sign, no
// blank, no overflow to think of).
bool ScanPlainNumber(std::string_view s, size_t* pos, uint32_t* value) {
  size_t p = *pos;
  uint32_t v = 0;
  while (p < s.size() && IsAsciiDigit(s[p]) && p - *pos < 9) v = v * 10 + static_cast<uint32_t>(s[p++] - '0');
  if (p == *pos || (p < s.size() && IsAsciiDigit(s[p]))) return false;
  *pos = p;
  *value = v;
  return true;
}

// The Message-ID host of a MSGID origin written "z:n/f" or "z:n/f.p" in plain
// numbers (nearly every message), without the general address parser:
// "p4.f3.n2.z1.ftn", nothing for a zone or net of 0, as TCommonAddress gives
// it. False, with nothing appended, for any other form.
bool AppendPlainFtnHost(std::string_view a, std::string* out) {
  uint32_t zone = 0, net = 0, node = 0, point = 0;
  size_t p = 0;
  // Each separator must follow its number directly. "2:5020/1" and "2:5020/1.3" pass, while
  // "2:5020/1." and "2:5020/1@net" fail and go to the general parser.
  if (!ScanPlainNumber(a, &p, &zone) || p >= a.size() || a[p++] != ':') return false;
  if (!ScanPlainNumber(a, &p, &net) || p >= a.size() || a[p++] != '/') return false;
  if (!ScanPlainNumber(a, &p, &node)) return false;
  if (p < a.size() && (a[p++] != '.' || !ScanPlainNumber(a, &p, &point))) return false;
  if (p != a.size()) return false;
  // A zone or net of 0 appends nothing but still returns true, so the caller produces "<serial@>".
  if (zone != 0 && net != 0) {
    AppendRfcHost(out, zone, net, node, point);
    out->append(".ftn");
  }
  return true;
}

}  // namespace

std::string MSGID2MessageId(std::string_view msgid) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto next_word = [&](size_t* p) {
    while (*p < msgid.size() && is_space(msgid[*p])) ++*p;
    size_t b = *p;
    while (*p < msgid.size() && !is_space(msgid[*p])) ++*p;
    return msgid.substr(b, *p - b);
  };
  size_t p = 0;
  std::string_view addr_word = next_word(&p);
  std::string_view serial = next_word(&p);
  std::string r;
  r.reserve(serial.size() + addr_word.size() + 32);
  r.push_back('<');
  r.append(serial);
  r.push_back('@');
  if (!AppendPlainFtnHost(addr_word, &r)) {
    TCommonAddress addr(addr_word);
    r.append(addr.GetAsRFCString());
    // ".ftn" is added only for an FTN address that has no domain of its own.
    if (addr.IsFTN && addr.Domain.empty()) r.append(".ftn");
  }
  r.push_back('>');
  return r;
}

std::string ExtractFTNAddr(std::string_view address) {
  // Parsing stops at the first missing part, leaving the parts not reached at 0; text after the
  // last number read is not checked.
  if (address.empty() || !IsAsciiDigit(address[0])) return {};
  uint32_t zone = 0, net = 0, node = 0, point = 0;
  size_t p = 0;
  if (ScanUnsigned(address, &p, &zone) && ScanLiteral(address, &p, ':') &&
      ScanUnsigned(address, &p, &net) && ScanLiteral(address, &p, '/') &&
      ScanUnsigned(address, &p, &node) && ScanLiteral(address, &p, '.'))
    ScanUnsigned(address, &p, &point);
  // Example: "2:5020/1.3" gives "p3.f1.n5020.z2." followed by kFTNInternetDomain, while "0:5020/1"
  // gives an empty string.
  if (zone == 0 || net == 0) return {};
  std::string r;
  r.reserve(48 + kFTNInternetDomain.size());
  AppendRfcHost(&r, zone, net, node, point);
  r.push_back('.');
  r.append(kFTNInternetDomain);
  return r;
}

}  // namespace corvane
