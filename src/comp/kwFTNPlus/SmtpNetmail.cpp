#include "comp/kwFTNPlus/SmtpNetmail.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "Version.h"
#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTNPlus/MsgIdSerial.h"
#include "comp/kwFTNPlus/RfcHeaders.h"
#include "platform/Error.h"
#include "text/Recode.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

constexpr size_t kMaxAddressPiece = 1024;

bool IsFtnRecipient(const TCommonAddress& a) { return a.Zone != 0 && a.Net != 0; }

// Whether two recipients are the same: FTN addresses by their four numbers
// (whatever names or address forms they came with), Internet ones by local
// part and host (the host in any case).
bool SameRecipient(const TCommonAddress& a, const TCommonAddress& b) {
  bool a_ftn = IsFtnRecipient(a);
  bool b_ftn = IsFtnRecipient(b);
  if (a_ftn != b_ftn) return false;
  if (a_ftn)
    return a.Zone == b.Zone && a.Net == b.Net && a.Node == b.Node && a.Point == b.Point;
  return a.User == b.User && SameTextAscii(a.Host, b.Host);
}

// How an address is named in the "To:" lines at the top of a netmail.
std::string ListedAddress(const TCommonAddress& a) {
  if (IsFtnRecipient(a)) return a.GetAs5dString();
  std::string s = a.User;
  if (!a.User.empty() && !a.Host.empty()) s += '@';
  return s + a.Host;
}

// "To: name address" (or "To: address" without a name).
std::string ToLine(const std::string& name, const std::string& address) {
  return "To: " + (name.empty() ? address : address.empty() ? name : name + " " + address);
}

// Adds `a` unless the list has that recipient already; then a name it
// brings fills an empty one (header recipients come first, so a name from
// the header wins over an envelope's).
void MergeRecipient(std::vector<TCommonAddress>& list, const TCommonAddress& a) {
  for (TCommonAddress& r : list)
    if (SameRecipient(r, a)) {
      if (r.Name.empty()) r.Name = a.Name;
      if (r.User.empty()) r.User = a.User;
      return;
    }
  list.push_back(a);
}

}  // namespace

std::string RecipientName(const TCommonAddress& a, char delimiter) {
  if (!a.Name.empty() || !IsFtnRecipient(a)) return a.Name;
  std::string name = a.User;
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  for (char& c : name)
    if (c == '_' || (delimiter != '\0' && c == delimiter)) c = ' ';
  return TrimBlanks(name);
}

std::string TSmtpNetmailSettings::GateAddress() const {
  if (!DefaultInternetGate.empty()) return DefaultInternetGate;
  TCommonAddress own = FTNAddress;
  return own.GetAsString();
}

size_t CountAdrList(const std::vector<std::string>& header_lines, const std::string& prefix) {
  for (const std::string& line : header_lines)
    if (StartsWithAsciiNoCase(line, prefix))
      return 1 + static_cast<size_t>(std::count(line.begin() + static_cast<std::ptrdiff_t>(prefix.size()), line.end(), ','));
  return 0;
}

void FillAdrList(std::vector<TCommonAddress>& list, const std::vector<std::string>& header_lines,
                 const std::string& prefix) {
  for (const std::string& line : header_lines) {
    if (!StartsWithAsciiNoCase(line, prefix)) continue;
    std::string rest = line.substr(prefix.size());
    for (;;) {
      size_t comma = rest.rfind(',');
      std::string piece = comma == std::string::npos ? rest : rest.substr(comma + 1);
      if (piece.size() > kMaxAddressPiece) piece.resize(kMaxAddressPiece);
      list.emplace_back(piece);
      if (comma == std::string::npos) break;
      rest.resize(comma);
    }
    return;  // only the first matching line counts
  }
}

int LocalUtcOffsetHours(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<int>(local.tm_gmtoff / 3600);
}

std::string FormatVia(const std::string& pkt_orig_address, std::time_t now, int utc_offset_hours) {
  std::tm t{};
  localtime_r(&now, &t);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s @%04d%02d%02d.%02d%02d%02d.UTC%+d %s %s",
                pkt_orig_address.c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, utc_offset_hours, CORVANE_INTERNAL_NAME, CORVANE_VERSION);
  return buf;
}

TSmtpNetmail::TSmtpNetmail(const TSmtpNetmailSettings& settings, const TUserInfo& sender)
    : settings_(settings), sender_(sender) {}

std::vector<std::unique_ptr<TFTNMsg>> TSmtpNetmail::Build(
    const std::vector<std::string>& header_lines, std::string body,
    std::vector<TCommonAddress>& envelope, std::time_t now) {
  // The last line's end is the end of the text, not an empty line.
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
    body.resize(body.size() - 2);
  else if (!body.empty() && body.back() == '\n')
    body.pop_back();

  // One netmail per recipient: the header's recipients, then those of the
  // envelope, merged by address. Every recipient gets the whole text: their
  // number bounds the packet, checked before any netmail is made (a header
  // naming more than the limit is refused before the merge).
  auto too_many = [&](size_t count) {
    return TCorvaneError("Too many recipients: " + std::to_string(count) + " (at most " +
                             std::to_string(settings_.MaxRecipients) + ")",
                         ErrorKind::kInvalidArgument);
  };
  const size_t listed_count = CountAdrList(header_lines, "TO:") + CountAdrList(header_lines, "CC:") +
                              CountAdrList(header_lines, "BCC:");
  if (listed_count > settings_.MaxRecipients) throw too_many(listed_count);
  std::vector<TCommonAddress> named;
  FillAdrList(named, header_lines, "TO:");
  FillAdrList(named, header_lines, "CC:");
  FillAdrList(named, header_lines, "BCC:");
  std::vector<TCommonAddress> recipients, unnamed;
  for (const TCommonAddress& r : named) MergeRecipient(recipients, r);
  for (const TCommonAddress& e : envelope) {
    // One the header names only fills in what the header left empty.
    bool in_header = std::any_of(recipients.begin(), recipients.end(),
                                 [&](const TCommonAddress& r) { return SameRecipient(r, e); });
    MergeRecipient(in_header ? recipients : unnamed, e);
  }
  envelope = unnamed;
  recipients.insert(recipients.end(), unnamed.begin(), unnamed.end());
  const size_t count = recipients.size();
  if (count > settings_.MaxRecipients) throw too_many(count);

  // The "To:" lines of a mail to several addresses, written once at the top
  // of the text, in header order, the CC lines first. They become the
  // body's lines; the text itself is handed on as it is (TakeText).
  const char delimiter = settings_.NameDelimiter;
  std::string listed;
  std::vector<TCommonAddress> scratch;
  FillAdrList(scratch, header_lines, "CC:");
  if (scratch.size() > 1)
    for (auto a = scratch.rbegin(); a != scratch.rend(); ++a)
      listed += ToLine(RecipientName(*a, delimiter), std::string()) + "\n";
  scratch.clear();
  FillAdrList(scratch, header_lines, "TO:");
  if (scratch.size() > 1)
    for (auto a = scratch.rbegin(); a != scratch.rend(); ++a)
      listed += ToLine(RecipientName(*a, delimiter), ListedAddress(*a)) + "\n";

  size_t headers_size = 0;
  for (const std::string& line : header_lines) headers_size += line.size() + 8;
  constexpr size_t kPerNetmail = 1024;  // header fields, own kludges, tear and origin
  const size_t each = listed.size() + body.size() + headers_size + kPerNetmail;
  if (count > 0 && each > settings_.MaxPacketSize / count)
    throw TCorvaneError("Message too large for " + std::to_string(count) + " recipients",
                        ErrorKind::kInvalidArgument);

  // Every netmail but the last gets a copy of the text; the last one takes
  // it over.
  std::vector<std::unique_ptr<TFTNMsg>> msgs;
  for (size_t i = 0; i < recipients.size(); ++i) {
    auto msg = std::make_unique<TFTNMsg>();
    msg->Body.TakeText(i + 1 < recipients.size() ? body : std::move(body));
    if (!listed.empty()) {
      TFTNMsgBody to_lines;
      to_lines.SetText(listed);
      msg->Body.Lines = std::move(to_lines.Lines);
    }
    InitMsg(*msg, header_lines, recipients[i], now);
    msgs.push_back(std::move(msg));
  }
  if (msgs.empty()) throw TCorvaneError("No valid recipients", ErrorKind::kInvalidArgument);
  return msgs;
}

void TSmtpNetmail::InitMsg(TFTNMsg& msg, const std::vector<std::string>& header_lines,
                           const TCommonAddress& recipient, std::time_t now) {
  TCommonAddress sender_addr = sender_;
  msg.Kludges.KludgeByName("MSGID:").Value =
      sender_addr.GetAsString() + " " + FormatMsgIdSerial(NextMsgIdSerial());
  msg.SetOrigAddr(sender_addr);
  msg.SetDestAddr(recipient);
  msg.SetOrigTime(LocalDateTime(now));
  msg.Kludges.KludgeByName("PID:").Value =
      std::string(CORVANE_INTERNAL_NAME) + " " + CORVANE_VERSION + "Free";
  msg.Header.Attr = kAttrPrivate | kAttrLocal;

  if (!settings_.RemoteRequest.empty()) {
    for (const std::string& line : header_lines) {
      size_t colon = line.find(':');
      if (colon == std::string::npos || line.compare(0, colon, settings_.RemoteRequest) != 0)
        continue;
      std::string flags = msg.Kludges.getFlags();
      msg.Kludges.setFlags(flags.empty() ? settings_.RemoteReadRequestFlags
                                         : flags + " " + settings_.RemoteReadRequestFlags);
    }
  }

  const std::string gate = settings_.GateAddress();
  ApplyRfcHeaders(msg, header_lines, gate, settings_.PlainFido, &sender_);

  // Each netmail is addressed to its own recipient, never to the name of
  // another one in the To: line: the name given with the address, else the
  // one its local part spells (empty for a bare FTN address).
  if (IsFtnRecipient(recipient)) msg.SetToName(RecipientName(recipient, settings_.NameDelimiter));
  // Text from the client must not pass for our own tear, origin or SEEN-BY.
  msg.InvalidateOldTechInfo();

  if (!(recipient.Zone != 0 && recipient.Net != 0)) {
    msg.SetDestAddr(TCommonAddress(gate));
    TCommonAddress r = recipient;
    msg.Body.Lines.insert(msg.Body.Lines.begin(), {"To: " + r.GetAsRFCString(), ""});
    msg.SetToName("UUCP");
  }

  const TCommonAddress& o = msg.OrigAddr;
  const TCommonAddress& d = msg.DestAddr;
  if (settings_.ForceINTL || o.Zone != d.Zone) {
    char intl[128];
    std::snprintf(intl, sizeof intl, "%u:%u/%u %u:%u/%u", d.Zone, d.Net, d.Node, o.Zone, o.Net,
                  o.Node);
    msg.Kludges.KludgeByName("INTL").Value = intl;
  }

  if (!settings_.TearLine.empty()) msg.TearLine = settings_.TearLine;
  if (!settings_.Origin.empty()) msg.Origin = settings_.Origin;

  MarkCodePage(msg);
  msg.TailKludges.Add(TKludge("Via", FormatVia(settings_.PktOrigAddress, now, LocalUtcOffsetHours(now))));
}

std::string TSmtpNetmail::Write(std::vector<std::unique_ptr<TFTNMsg>> msgs, std::string* flag_error) {
  TFTNPKT pkt;
  pkt.SetPath(settings_.PktDir);
  pkt.SetOrigAddr(TCommonAddress(settings_.PktOrigAddress).GetAsFTSStruct());
  pkt.SetDestAddr(settings_.FTNAddress.GetAsFTSStruct());
  for (auto& m : msgs) pkt.AddMessage(std::move(m));
  msgs.clear();
  std::string path = pkt.WriteOnceToFile();

  if (!settings_.PostFlag.empty()) {
    std::ofstream flag(settings_.PostFlag, std::ios::binary | std::ios::trunc);
    if (!flag) *flag_error = "Unable create flag file '" + settings_.PostFlag + "'";
  }
  return path;
}

}  // namespace corvane
