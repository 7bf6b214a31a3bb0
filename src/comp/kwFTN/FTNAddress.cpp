/*
 * Converts correspondent addresses between the text forms listed in the header, the 8-byte binary
 * header form and the printed 4D, 5D and RFC strings. SetAsString clears the object, takes a name
 * from the angle or comment form, then treats text containing ':' as FTN. Any other text is an
 * Internet address unless its host has the p/f.n.z shape and yields a nonzero zone and net.
 * GetAsString and GetAsRFCString recompute IsFTN from Zone and Net before they choose a form, so
 * they can overwrite the flag that parsing or the constructor set. The binary form keeps only the
 * low 16 bits of each number.
 */
#include "comp/kwFTN/FTNAddress.h"

#include <charconv>

#include "platform/Coding.h"
#include "text/TextUtil.h"

namespace corvane {

// Writes zone, net, node and point as four 2-byte values at offsets 0, 2, 4 and 6; the caller
// supplies kSize writable bytes.
void TNetAddr::EncodeTo(char* p) const {
  EncodeFixed16(p, Zone);
  EncodeFixed16(p + 2, Net);
  EncodeFixed16(p + 4, Node);
  EncodeFixed16(p + 6, Point);
}

// Reads the layout EncodeTo writes, so decoding encoded bytes gives back an equal TNetAddr.
TNetAddr TNetAddr::DecodeFrom(const char* p) {
  TNetAddr a;
  a.Zone = DecodeFixed16(p);
  a.Net = DecodeFixed16(p + 2);
  a.Node = DecodeFixed16(p + 4);
  a.Point = DecodeFixed16(p + 6);
  return a;
}

// Host and User stay empty here.
TCommonAddress::TCommonAddress(uint32_t zone, uint32_t net, uint32_t node, uint32_t point,
                               std::string_view name, std::string_view domain)
    : Name(name), Domain(domain), Zone(zone), Net(net), Node(node), Point(point), IsFTN(true) {}

// SetAsString relies on this zeroing: numbers that the scanners never reach stay 0.
void TCommonAddress::Clear() {
  Name.clear();
  Host.clear();
  User.clear();
  Domain.clear();
  Zone = Net = Node = Point = 0;
}

namespace {

// Trims blanks/controls; a name that then starts with a double quote loses
// its first and last bytes (whatever the last one is).
std::string CleanName(std::string_view s) {
  s = TrimView(s);
  // "\"Bob\"" becomes Bob, "\"Bob" becomes Bo, and a lone quote becomes empty.
  if (!s.empty() && s.front() == '"') s = s.size() >= 2 ? s.substr(1, s.size() - 2) : s.substr(1);
  return std::string(s);
}

// "%u:%u/%u.%u" from the start of s, scanf style: stops at the first mismatch.
void ScanFtn4d(std::string_view s, uint32_t* zone, uint32_t* net, uint32_t* node,
               uint32_t* point) {
  size_t p = 0;
  // Each failed step returns and leaves the later outputs alone. For "3:33/44@net" the scan stops
  // at '@' and the point keeps its 0 from Clear.
  if (!ScanUnsigned(s, &p, zone) || !ScanLiteral(s, &p, ':')) return;
  if (!ScanUnsigned(s, &p, net) || !ScanLiteral(s, &p, '/')) return;
  if (!ScanUnsigned(s, &p, node) || !ScanLiteral(s, &p, '.')) return;
  ScanUnsigned(s, &p, point);
}

// The host of an FTN address in Internet form, letters in any case:
// "p%u.f%u.n%u.z%u.%255s" (a point) or "f%u.n%u.z%u.%255s" (a node, point 0):
// point, node, net, zone and a domain word (the run of non-white-space bytes
// after the last dot). Scans like scanf: stops at the first mismatch.
void ScanRfcHost(std::string_view s, uint32_t* point, uint32_t* node, uint32_t* net,
                 uint32_t* zone, std::string_view* domain) {
  size_t p = 0;
  auto letter = [&](char c) {
    if (p >= s.size() || AsciiLower(s[p]) != c) return false;
    ++p;
    return true;
  };
  // The "p<point>." part is optional. Without a leading 'p' the scan goes on to 'f', so
  // "f44.n33.z3.fidonet.org" gives node 44, net 33, zone 3, domain "fidonet.org" and point 0.
  if (letter('p') && (!ScanUnsigned(s, &p, point) || !ScanLiteral(s, &p, '.'))) return;
  if (!letter('f') || !ScanUnsigned(s, &p, node)) return;
  if (!ScanLiteral(s, &p, '.') || !letter('n') || !ScanUnsigned(s, &p, net)) return;
  if (!ScanLiteral(s, &p, '.') || !letter('z') || !ScanUnsigned(s, &p, zone)) return;
  if (!ScanLiteral(s, &p, '.')) return;
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (p < s.size() && is_space(s[p])) ++p;
  // The domain word is at most 255 bytes, the width limit of %255s.
  size_t b = p;
  while (p < s.size() && !is_space(s[p]) && p - b < 255) ++p;
  *domain = s.substr(b, p - b);
}

void AppendUnsigned(std::string* out, uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}
// The value is read as int32, so 4294967295 prints as "-1", as %d would print it.
void AppendSigned(std::string* out, uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int32_t>(v));
  out->append(buf, r.ptr);
}

}  // namespace

void TCommonAddress::SetAsString(std::string_view text) {
  Clear();
  // Empty text returns after Clear with IsFTN unchanged.
  if (text.empty()) return;
  std::string_view name;
  bool has_name = false;
  // Angle form: Name <address>
  if (size_t lt = text.find('<'); lt != std::string_view::npos) {
    name = text.substr(0, lt);
    has_name = true;
    text = text.substr(lt + 1);
    if (size_t gt = text.find('>'); gt != std::string_view::npos) text = text.substr(0, gt);
  }
  // Comment form: address (Name); a name found here wins.
  if (size_t cp = text.find(" ("); cp != std::string_view::npos) {
    // This runs on the text left inside the angle brackets, so "A <3:33/44 (B)>" ends with name B.
    // "3:33/44 (Bob)" gives name Bob and address "3:33/44".
    name = text.substr(cp + 2);
    has_name = true;
    if (size_t rp = name.find(')'); rp != std::string_view::npos) name = name.substr(0, rp);
    text = text.substr(0, cp);
  }
  IsFTN = text.find(':') != std::string_view::npos;
  std::string_view host, user, domain;
  if (IsFTN) {
    ScanFtn4d(text, &Zone, &Net, &Node, &Point);
    // The domain is everything after the first '@', so "3:33/44@othernet" gives "othernet".
    if (size_t at = text.find('@'); at != std::string_view::npos) domain = text.substr(at + 1);
  } else {
    if (size_t at = text.find('@'); at != std::string_view::npos) {
      user = text.substr(0, at);
      text = text.substr(at + 1);
    }
    std::string_view rfc_domain;
    const char first = text.empty() ? '\0' : AsciiLower(text[0]);
    // The RFC host scan is tried only for a host longer than 2 bytes that starts with p or f and
    // then a digit.
    if (text.size() > 2 && (first == 'p' || first == 'f') && IsAsciiDigit(text[1]))
      ScanRfcHost(text, &Point, &Node, &Net, &Zone, &rfc_domain);
    if (Zone != 0 && Net != 0) {
      IsFTN = true;
      domain = rfc_domain;
      host = rfc_domain;
    } else {
      host = text;
    }
  }
  if (has_name) Name = CleanName(name);
  Host = TrimView(host);
  User = TrimView(user);
  Domain = TrimView(domain);
}

void TCommonAddress::AppendAs4d(std::string* out) const {
  AppendSigned(out, Zone);
  out->push_back(':');
  AppendSigned(out, Net);
  out->push_back('/');
  AppendSigned(out, Node);
  if (Point != 0) {
    out->push_back('.');
    AppendSigned(out, Point);
  }
}

void TCommonAddress::AppendAs5d(std::string* out) const {
  AppendAs4d(out);
  // A 5D string never ends in "@ftn".
  if (!Domain.empty() && Domain != "ftn") {
    out->push_back('@');
    out->append(Domain);
  }
}

std::string TCommonAddress::GetAs4dString() const {
  std::string s;
  AppendAs4d(&s);
  return s;
}

std::string TCommonAddress::GetAs5dString() const {
  std::string s;
  AppendAs5d(&s);
  return s;
}

// Not const, because IsFTN is rewritten. In the FTN branch every byte of the name that is not
// alphanumeric becomes '_' in the local part. The point is always printed, so a node appears as
// "p0.f44.n33.z3".
std::string TCommonAddress::GetAsRFCString() {
  IsFTN = Zone != 0 && Net != 0;
  std::string s;
  if (IsFTN) {
    if (!Name.empty()) {
      s.reserve(Name.size() + 40);
      for (char c : Name) s.push_back(IsAsciiAlnum(c) ? c : '_');
      s.push_back('@');
    }
    s.push_back('p');
    AppendUnsigned(&s, Point);
    s.append(".f");
    AppendUnsigned(&s, Node);
    s.append(".n");
    AppendUnsigned(&s, Net);
    s.append(".z");
    AppendUnsigned(&s, Zone);
    if (!Domain.empty()) {
      s.push_back('.');
      s.append(Domain);
    }
  } else {
    s = User;
    // The '@' is added only when both User and Host are present.
    if (!User.empty() && !Host.empty()) s.push_back('@');
    s.append(Host);
  }
  if (!Name.empty()) {
    s.append(" (");
    s.append(Name);
    s.push_back(')');
  }
  return s;
}

std::string TCommonAddress::GetAsString() {
  IsFTN = Zone != 0 && Net != 0;
  return IsFTN ? GetAs5dString() : GetAsRFCString();
}

void TCommonAddress::SetAsFTSStruct(const TNetAddr& a) {
  Zone = a.Zone;
  Net = a.Net;
  Node = a.Node;
  Point = a.Point;
  Host.clear();
  User.clear();
  IsFTN = true;
}

// Each number is truncated to its low 16 bits, so 65537 becomes 1.
TNetAddr TCommonAddress::GetAsFTSStruct() const {
  TNetAddr a;
  a.Zone = static_cast<uint16_t>(Zone);
  a.Net = static_cast<uint16_t>(Net);
  a.Node = static_cast<uint16_t>(Node);
  a.Point = static_cast<uint16_t>(Point);
  return a;
}

}  // namespace corvane
