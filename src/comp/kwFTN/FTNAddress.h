#pragma once
// Correspondent addresses: an FTN address (zone:net/node.point@domain) or an
// Internet mail address (user@host), each with an optional personal name.
//
// Text forms understood by SetAsString:
//   3:33/44.5   3:33/44@othernet   Name <3:33/44.5@othernet>   3:33/44 (Name)
//   user@host   "Name" <user@host>   user@p5.f44.n33.z3.othernet (RFC form)
//   user@f44.n33.z3.fidonet.org (RFC form of a node; letters in any case)
// Printed forms: 4D "3:33/44.5" (no ".0" for a node), 5D with "@domain", and
// the RFC form "Name_Jr@p5.f44.n33.z3.domain (Name Jr)".
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The binary address of packet and base headers: four 16-bit numbers, stored
// little-endian in the order zone, net, node, point (8 bytes).
struct TNetAddr {
  uint16_t Zone = 0;
  uint16_t Net = 0;
  uint16_t Node = 0;
  uint16_t Point = 0;

  static constexpr size_t kSize = 8;
  void EncodeTo(char* p) const;  // writes kSize bytes
  static TNetAddr DecodeFrom(const char* p);  // reads kSize bytes
  bool operator==(const TNetAddr&) const = default;
};

class TCommonAddress {
 public:
  TCommonAddress() = default;
  explicit TCommonAddress(std::string_view text) { SetAsString(text); }
  // An FTN address; IsFTN is true even when zone or net is 0.
  TCommonAddress(uint32_t zone, uint32_t net, uint32_t node, uint32_t point,
                 std::string_view name = {}, std::string_view domain = {});

  std::string Name;    // personal name, without the quotes/brackets it came in
  std::string Host;    // Internet host; for an FTN address in RFC form, = Domain
  std::string User;    // Internet local part
  std::string Domain;  // FTN domain (fifth dimension), may be empty
  uint32_t Zone = 0;
  uint32_t Net = 0;
  uint32_t Node = 0;
  uint32_t Point = 0;
  bool IsFTN = false;

  // Numbers to 0, strings emptied; IsFTN is left as it was.
  void Clear();
  // Parses any of the text forms above (replacing the whole address).
  void SetAsString(std::string_view text);

  // "z:n/f.p", or "z:n/f" when the point is 0 (numbers as signed decimals).
  std::string GetAs4dString() const;
  // The 4D form plus "@domain" unless the domain is empty or exactly "ftn".
  std::string GetAs5dString() const;
  // Both set IsFTN to (Zone != 0 && Net != 0) first; an address with zone or
  // net 0 is an Internet address for them.
  std::string GetAsRFCString();
  std::string GetAsString();  // 5D for an FTN address, else the RFC form

  // Allocation-free variants for hot paths: append the form to `out`.
  void AppendAs4d(std::string* out) const;
  void AppendAs5d(std::string* out) const;

  // Copies the numbers (zero-extended), empties Host and User, sets IsFTN;
  // Name and Domain are kept.
  void SetAsFTSStruct(const TNetAddr& a);
  // The low 16 bits of each number.
  TNetAddr GetAsFTSStruct() const;
};

}  // namespace corvane
