#pragma once
// An FTN message being written by the gateway: the stored 190-byte header,
// the kludges, the body, the tear line, the origin line and the trailing
// SEEN-BY / ^AVia lines. Two stored forms:
//   *.MSG file  : header (190 bytes), body lines each ended by CR, one NUL
//   packed form : the message record of a type 2+ packet (see AppendPacked)
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTN/Kludges.h"

namespace corvane {

// The stored message header, also the first 190 bytes of a *.MSG file.
// Integers are 16-bit little-endian; text fields are NUL-terminated and
// NUL-padded (from 36, to 36, subject 72, date text 20 bytes).
//   0 from | 36 to | 72 subject | 144 date | 164 times read | 166 dest node
//   168 orig node | 170 cost | 172 orig net | 174 dest net | 176 dest zone
//   178 orig zone | 180 dest point | 182 orig point | 184 reply to
//   186 attribute | 188 next reply
struct TFTNMsgHeader {
  static constexpr size_t kSize = 190;
  static constexpr size_t kFromSize = 36;
  static constexpr size_t kToSize = 36;
  static constexpr size_t kSubjectSize = 72;
  static constexpr size_t kDateSize = 20;

  // Texts hold at most size-1 bytes (the setters of TCustomFTNMsg cut them).
  std::string FromName;
  std::string ToName;
  std::string Subject;
  std::string DateTime;  // "dd mmm yy  hh:nn:ss"
  uint16_t TimesRead = 0;
  uint16_t DestNode = 0;
  uint16_t OrigNode = 0;
  uint16_t Cost = 0;
  uint16_t OrigNet = 0;
  uint16_t DestNet = 0;
  uint16_t DestZone = 0;
  uint16_t OrigZone = 0;
  uint16_t DestPoint = 0;
  uint16_t OrigPoint = 0;
  uint16_t ReplyTo = 0;
  uint16_t Attr = 0;
  uint16_t NextReply = 0;

  void AppendTo(std::string* out) const;       // exactly kSize bytes
  static TFTNMsgHeader DecodeFrom(const char* p);  // reads kSize bytes
};

// FTN attribute bits of the header's attribute word.
enum : uint16_t {
  kAttrPrivate = 0x0001,
  kAttrCrash = 0x0002,
  kAttrRead = 0x0004,
  kAttrSent = 0x0008,
  kAttrFileAttached = 0x0010,
  kAttrInTransit = 0x0020,
  kAttrOrphan = 0x0040,
  kAttrKillSent = 0x0080,
  kAttrLocal = 0x0100,
  kAttrHoldForPickup = 0x0200,
  kAttrFileRequest = 0x0800,
  kAttrReturnReceiptReq = 0x1000,
  kAttrIsReturnReceipt = 0x2000,
  kAttrAuditRequest = 0x4000,
  kAttrFileUpdateReq = 0x8000,
};

// The body: ordered lines without terminators, then Rest. Its text form is
// every line followed by one CR, the last line included, no LF, then Rest.
class TFTNMsgBody {
 public:
  std::vector<std::string> Lines;
  // Text after Lines, already in the text form (lines ended by CR, no LF,
  // no NUL): a large text (a mail) kept in one piece instead of a string
  // per line (TakeText). Count and operator[] give Lines only.
  std::string Rest;

  size_t Count() const { return Lines.size(); }
  void Add(std::string_view line) { Lines.emplace_back(line); }
  void Clear() {
    Lines.clear();
    Rest.clear();
  }
  std::string& operator[](size_t i) { return Lines[i]; }
  const std::string& operator[](size_t i) const { return Lines[i]; }

  std::string GetText() const;
  void AppendText(std::string* out) const;
  // The text form of Lines alone.
  void AppendLines(std::string* out) const;
  // Replaces the lines by those of `text` up to its first NUL, split at CR,
  // LF or CR LF (a final line without terminator counts); Rest is emptied.
  void SetText(std::string_view text);
  // SetText for a text the caller gives up: it becomes Rest, converted in
  // its own memory to the text form SetText gives; Lines is emptied.
  void TakeText(std::string text);
  void SaveToStream(std::ostream& out) const;
  // Reads exactly `size` bytes and sets the lines from them; throws on a
  // short read.
  void LoadFromStreamEx(std::istream& in, size_t size);
};

class TCustomFTNMsg {
 public:
  TCustomFTNMsg() = default;
  virtual ~TCustomFTNMsg() = default;

  TDateTime OrigTime = 0;
  TCommonAddress OrigAddr;
  TCommonAddress DestAddr;
  TFTNMsgHeader Header;
  TKludges Kludges;
  TFTNMsgBody Body;
  std::string TearLine;  // text after "--- "
  std::string Origin;    // origin text before the address
  TKludges TailKludges2;  // written last
  TKludges TailKludges;   // after the origin: SEEN-BY, ^AVia

  // Zeroes the header and empties the body; the rest is kept.
  virtual void Clear();

  // Names and subject are cut to 35/35/71 bytes.
  void SetFromName(std::string_view name);
  void SetToName(std::string_view name);
  std::string GetToName() const { return Header.ToName; }
  void SetSubject(std::string_view subject);
  // Copies the address, stores its node and net in the header, and sets the
  // FMPT (TOPT) kludge when the point is not 0.
  void SetOrigAddr(const TCommonAddress& address);
  void SetDestAddr(const TCommonAddress& address);
  void SetOrigTime(TDateTime time);

  // The origin text of the last " * Origin:" line of the body, without the
  // parenthesised address.
  std::string GetOrigin() const;
  // Replaces the last origin line of the body by " * Origin: text (addr)",
  // or appends that line.
  void SetOrigin(std::string_view text);
  // Defuses tear, origin and SEEN-BY lines of a body that came from a
  // client: "* Origin:" -> "+ Origin:", "--- " -> "-+- ", "SEEN-BY" ->
  // "SEEN+BY" (first rule that applies, first occurrence in the line); a
  // ^A that begins a line becomes "@", so it cannot pass for a kludge. The
  // lines of the body's Rest too.
  void InvalidateOldTechInfo();

  // *.MSG form: header, body text, one NUL.
  virtual void SaveToStream(std::ostream& out) const;
  // Packet form (see AppendPacked).
  virtual void SaveToStreamPacked(std::ostream& out) const;
  // Reads the 190-byte header, then the body up to the first NUL or the end.
  virtual void LoadFromStream(std::istream& in);
  // Always throws "function LoadFromStreamPacked is not designed".
  virtual void LoadFromStreamPacked(std::istream& in);

  // Packed message: type 2, orig/dest node, orig/dest net, attribute, cost
  // (16-bit LE each), the 20-byte date field, to, from and subject as
  // NUL-terminated texts, the kludges, the body text, "--- tear\r",
  // " * Origin: origin (4D address)\r", TailKludges, TailKludges2, one NUL.
  void AppendPacked(std::string* out) const;
  // The same bytes handed to `write` in a few parts, the body's Rest from
  // where it is (a large text is not copied).
  void WritePacked(const std::function<void(std::string_view)>& write) const;

  void SaveToFile(const std::string& path) const;
  void LoadFromFile(const std::string& path);

 private:
  // The packed message up to the body's Rest, the Rest (without NULs) and
  // what follows it.
  void AppendPackedHead(std::string* out) const;
  void WritePackedRest(const std::function<void(std::string_view)>& write) const;
  void AppendPackedTail(std::string* out) const;
};

class TFTNMsg : public TCustomFTNMsg {};

}  // namespace corvane
