#include "comp/kwFTNPlus/SmtpNetmail.h"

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

// Whether a header recipient and an envelope recipient are the same: FTN
// addresses by their four numbers, Internet ones by local part and host.
bool SameRecipient(const TCommonAddress& a, const TCommonAddress& b) {
  bool a_ftn = a.Zone != 0 && a.Net != 0;
  bool b_ftn = b.Zone != 0 && b.Net != 0;
  if (a_ftn != b_ftn) return false;
  if (a_ftn)
    return a.Zone == b.Zone && a.Net == b.Net && a.Node == b.Node && a.Point == b.Point;
  return a.User == b.User && a.Host == b.Host;
}

// How an address is named in the "To:" lines at the top of a netmail.
std::string ListedAddress(const TCommonAddress& a) {
  if (a.Zone != 0 && a.Net != 0) return a.GetAs5dString();
  std::string s = a.User;
  if (!a.User.empty() && !a.Host.empty()) s += '@';
  return s + a.Host;
}

}  // namespace

std::string TSmtpNetmailSettings::GateAddress() const {
  if (!DefaultInternetGate.empty()) return DefaultInternetGate;
  TCommonAddress own = FTNAddress;
  return own.GetAsString();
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

  std::vector<TCommonAddress> recipients;
  FillAdrList(recipients, header_lines, "TO:");
  FillAdrList(recipients, header_lines, "CC:");
  FillAdrList(recipients, header_lines, "BCC:");
  for (const TCommonAddress& r : recipients)
    std::erase_if(envelope, [&](const TCommonAddress& e) { return SameRecipient(r, e); });
  // Every recipient gets the whole text: their number and the text's size
  // bound the packet, checked before any netmail is made.
  const size_t count = recipients.size() + envelope.size();
  if (count > settings_.MaxRecipients)
    throw TCorvaneError("Too many recipients: " + std::to_string(count) + " (at most " +
                            std::to_string(settings_.MaxRecipients) + ")",
                        ErrorKind::kInvalidArgument);

  // The "To:" lines of a mail to several addresses, written once at the top
  // of the text, in header order, the CC lines first.
  std::string listed;
  std::vector<TCommonAddress> scratch;
  FillAdrList(scratch, header_lines, "CC:");
  if (scratch.size() > 1)
    for (auto a = scratch.rbegin(); a != scratch.rend(); ++a) listed += "To: " + a->Name + "\n";
  scratch.clear();
  FillAdrList(scratch, header_lines, "TO:");
  if (scratch.size() > 1)
    for (auto a = scratch.rbegin(); a != scratch.rend(); ++a)
      listed += "To: " + a->Name + " " + ListedAddress(*a) + "\n";
  body.insert(0, listed);

  size_t headers_size = 0;
  for (const std::string& line : header_lines) headers_size += line.size() + 8;
  constexpr size_t kPerNetmail = 1024;  // header fields, own kludges, tear and origin
  const size_t each = body.size() + headers_size + kPerNetmail;
  if (count > 0 && each > settings_.MaxPacketSize / count)
    throw TCorvaneError("Message too large for " + std::to_string(count) + " recipients",
                        ErrorKind::kInvalidArgument);

  std::vector<std::unique_ptr<TFTNMsg>> msgs;
  for (const TCommonAddress& r : recipients) {
    auto msg = std::make_unique<TFTNMsg>();
    InitMsg(*msg, body, header_lines, r, now);
    msgs.push_back(std::move(msg));
  }
  for (const TCommonAddress& r : envelope) {
    auto msg = std::make_unique<TFTNMsg>();
    InitMsg(*msg, body, header_lines, r, now);
    msgs.push_back(std::move(msg));
  }
  if (msgs.empty()) throw TCorvaneError("No valid recipients", ErrorKind::kInvalidArgument);
  return msgs;
}

void TSmtpNetmail::InitMsg(TFTNMsg& msg, const std::string& body,
                           const std::vector<std::string>& header_lines,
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
  msg.Body.SetText(body);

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

  if (!recipient.Name.empty()) msg.SetToName(recipient.Name);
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
  std::string path = pkt.WriteToFile();

  if (!settings_.PostFlag.empty()) {
    std::ofstream flag(settings_.PostFlag, std::ios::binary | std::ios::trunc);
    if (!flag) *flag_error = "Unable create flag file '" + settings_.PostFlag + "'";
  }
  return path;
}

}  // namespace corvane
