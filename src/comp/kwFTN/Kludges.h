#pragma once
// Kludge lines: the control lines of an FTN message text. ^A lines (^AMSGID,
// ^APID, ^AFLAGS ...) and the echomail lines "AREA:" and "SEEN-BY:" that carry
// no ^A are kept as an ordered list of name/value pairs.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TKludge {
 public:
  TKludge() = default;
  // One line: name = text before the first blank, value = text after it,
  // both trimmed; a line without a blank is all name (untrimmed).
  explicit TKludge(std::string_view line);
  // Both trimmed.
  TKludge(std::string_view name, std::string_view value);

  std::string Name;  // keeps its colon when the text had one ("MSGID:")
  std::string Value;

  void SetName(std::string_view name) { Name = name; }
  const std::string& GetName() const { return Name; }
  // "SEEN-BY: value", "AREA:value", otherwise "\x01" name " " value.
  std::string GetKludgeString() const;
  void AppendKludgeString(std::string* out) const;
};

// What Export writes for one kludge of that (trimmed) name and value,
// without its line end: "SEEN-BY: value", "AREA:value", otherwise "\x01"
// name " " value.
void AppendKludgeText(std::string* out, std::string_view name, std::string_view value);

// Name comparison of kludge lookups: one trailing colon ignored on either
// side, ASCII letters without regard to case ("FLAGS" finds "FLAGS:").
bool KludgeNameMatches(std::string_view kludge_name, std::string_view wanted);

class TCustomKludges {
 public:
  TCustomKludges() = default;
  explicit TCustomKludges(std::string_view text) { Import(text); }
  virtual ~TCustomKludges() = default;
  TCustomKludges(const TCustomKludges&) = default;
  TCustomKludges& operator=(const TCustomKludges&) = default;

  // Replaces the list by the kludges of `text`: the text is trimmed, every
  // ^A becomes a line break, and each line (CR, LF or CR LF ended) becomes
  // one kludge, empty lines included.
  virtual void Import(std::string_view text);
  // Every kludge with a non-empty value as its line, each ended by one CR.
  virtual std::string Export() const;
  virtual void Add(TKludge kludge);
  // Removes every kludge whose name equals `name` (case-insensitive, colon
  // included in the comparison).
  virtual void Delete(std::string_view name);
  // Writes exactly the bytes of Export().
  virtual void SaveToStream(std::ostream& out) const;
  void AppendExport(std::string* out) const;

  // The first kludge matching `name` (see KludgeNameMatches). When there is
  // none, a kludge named exactly `name` with an empty value is appended and
  // returned. The reference stays valid until the list is next changed.
  TKludge& KludgeByName(std::string_view name);
  // Lookup without side effect: nullptr when missing.
  const TKludge* Find(std::string_view name) const;
  // Value of the first match, empty when missing (no side effect).
  std::string_view ValueOf(std::string_view name) const;

  void Clear() { items_.clear(); }
  size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  const TKludge& operator[](size_t i) const { return items_[i]; }
  TKludge& operator[](size_t i) { return items_[i]; }
  std::vector<TKludge>::const_iterator begin() const { return items_.begin(); }
  std::vector<TKludge>::const_iterator end() const { return items_.end(); }

 protected:
  std::vector<TKludge> items_;
};

class TKludges : public TCustomKludges {
 public:
  using TCustomKludges::TCustomKludges;

  std::string GetMsgId() { return KludgeByName("MSGID:").Value; }
  std::string GetReply() { return KludgeByName("REPLY:").Value; }
  std::string getFlags() { return KludgeByName("FLAGS").Value; }
  void setFlags(std::string_view value) { KludgeByName("FLAGS").Value = value; }
  std::string GetPID() { return KludgeByName("PID:").Value; }
  std::string GetTID() { return KludgeByName("TID:").Value; }
  std::string GetRFC_Message_ID() { return KludgeByName("RFC-Message-ID:").Value; }
  std::string GetRFC_References() { return KludgeByName("RFC-References:").Value; }
  std::string GetReplyAddr() { return KludgeByName("REPLYADDR:").Value; }
};

// The FTN Internet domain under which FTN addresses are shown to Internet
// clients (ExtractFTNAddr and the gateway's article headers).
inline constexpr std::string_view kFTNInternetDomain = "fidonet.org";

// ^AMSGID value "1:2/3.4 abcd1234" -> "<abcd1234@p4.f3.n2.z1.ftn>"; with a
// domain "1:2/3@othernet x" -> "<x@p0.f3.n2.z1.othernet>"; a non-FTN origin
// "user@host x" -> "<x@user@host>".
std::string MSGID2MessageId(std::string_view msgid);
// "1:2/3.4" -> "p4.f3.n2.z1.fidonet.org"; "" unless the text starts with a
// digit and has a non-zero zone and net.
std::string ExtractFTNAddr(std::string_view address);

}  // namespace corvane
