#include "comp/kwFTN/Kludges.h"

#include <algorithm>

#include "comp/kwFTN/FTNAddress.h"
#include "text/TextUtil.h"

namespace corvane {

TKludge::TKludge(std::string_view line) {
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

void TKludge::AppendKludgeString(std::string* out) const {
  if (SameTextAscii(Name, "SEEN-BY:")) {
    out->append(Name);
    out->push_back(' ');
  } else if (SameTextAscii(Name, "AREA:")) {
    out->append(Name);
  } else {
    out->push_back('\x01');
    out->append(Name);
    out->push_back(' ');
  }
  out->append(Value);
}

std::string TKludge::GetKludgeString() const {
  std::string s;
  AppendKludgeString(&s);
  return s;
}

bool KludgeNameMatches(std::string_view kludge_name, std::string_view wanted) {
  if (!wanted.empty() && wanted.back() == ':') wanted.remove_suffix(1);
  if (!kludge_name.empty() && kludge_name.back() == ':') kludge_name.remove_suffix(1);
  return SameTextAscii(kludge_name, wanted);
}

void TCustomKludges::Import(std::string_view text) {
  text = TrimView(text);
  items_.clear();
  size_t breaks = 0;
  for (char c : text) breaks += (c == '\r' || c == '\n' || c == '\x01');
  items_.reserve(breaks + 1);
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
  std::erase_if(items_, [name](const TKludge& k) { return SameTextAscii(k.Name, name); });
}

const TKludge* TCustomKludges::Find(std::string_view name) const {
  for (const auto& k : items_)
    if (KludgeNameMatches(k.Name, name)) return &k;
  return nullptr;
}

std::string_view TCustomKludges::ValueOf(std::string_view name) const {
  const TKludge* k = Find(name);
  return k ? std::string_view(k->Value) : std::string_view();
}

TKludge& TCustomKludges::KludgeByName(std::string_view name) {
  for (auto& k : items_)
    if (KludgeNameMatches(k.Name, name)) return k;
  TKludge k;
  k.Name = name;
  items_.push_back(std::move(k));
  return items_.back();
}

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
  TCommonAddress addr(addr_word);
  std::string rfc = addr.GetAsRFCString();
  std::string r;
  r.reserve(serial.size() + rfc.size() + 8);
  r.push_back('<');
  r.append(serial);
  r.push_back('@');
  r.append(rfc);
  if (addr.IsFTN && addr.Domain.empty()) r.append(".ftn");
  r.push_back('>');
  return r;
}

std::string ExtractFTNAddr(std::string_view address) {
  if (address.empty() || !IsAsciiDigit(address[0])) return {};
  uint32_t zone = 0, net = 0, node = 0, point = 0;
  size_t p = 0;
  if (ScanUnsigned(address, &p, &zone) && ScanLiteral(address, &p, ':') &&
      ScanUnsigned(address, &p, &net) && ScanLiteral(address, &p, '/') &&
      ScanUnsigned(address, &p, &node) && ScanLiteral(address, &p, '.'))
    ScanUnsigned(address, &p, &point);
  if (zone == 0 || net == 0) return {};
  std::string r = "p" + std::to_string(point) + ".f" + std::to_string(node) + ".n" +
                  std::to_string(net) + ".z" + std::to_string(zone) + ".";
  r.append(kFTNInternetDomain);
  return r;
}

}  // namespace corvane
