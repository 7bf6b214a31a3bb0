/*
 * Turns the unfolded, already decoded RFC header lines of a posted article or received mail into
 * the fields and kludges of a TFTNMsg. DecodeForFtn prepares the lines and body first.
 * ApplyRfcHeaders then walks the lines once, cleaning each with CleanHeaderLine and matching it by
 * name. MarkCodePage looks at every text field, so it belongs after the message is filled.
 */
#include "comp/kwFTNPlus/RfcHeaders.h"

#include <cctype>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTNPlus/kwBrelNNTPArticle.h"
#include "platform/Error.h"
#include "text/Charset.h"
#include "text/Recode.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// A subject of 72 bytes is kept as it is; one of 73 or more is cut to kStoredSubject (71) bytes
// and also written whole at the top of the body.
constexpr size_t kMaxSubject = 72;    // longer ones also go into the body
constexpr size_t kStoredSubject = 71;  // what the header field holds

}  // namespace

bool HeaderIs(const std::string& line, const std::string& name) {
  return StartsWithAsciiNoCase(line, name);
}

std::string MessageIdToMsgId(const std::string& message_id) {
  std::string t = message_id;
  size_t lt = t.rfind('<');
  if (lt != std::string::npos) t = t.substr(lt + 1);
  size_t gt = t.find('>');
  if (gt != std::string::npos) t = t.substr(0, gt);
  std::string serial, host;
  size_t at = t.find('@');
  if (at == std::string::npos) {
    serial = t;
  } else {
    serial = t.substr(0, at);
    host = t.substr(at + 1);
  }
  TCommonAddress a(host);
  return a.GetAsString() + " " + serial;
}

TDecodedMessage DecodeForFtn(const std::vector<std::string>& header_lines, std::string body,
                             TTranslitMode client_mode) {
  const TMimeDecoder decoder(CharsetOfTranslit(client_mode), kBaseCharset);
  TDecodedMessage m = decoder.DecodeOwned(header_lines, std::move(body));
  // Headers go through ReplaceSoftCR too, so a 0x8D in a decoded subject or name is treated like
  // one in the body.
  for (std::string& h : m.Headers) ReplaceSoftCR(&h);
  ReplaceSoftCR(&m.Body);
  // A NUL decoded from base64 or "=00" would end the FTN text there.
  std::erase(m.Body, '\0');
  return m;
}

void MarkCodePage(TFTNMsg& msg) {
  auto high = [](std::string_view s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
  };
  bool eight_bit = high(msg.Header.FromName) || high(msg.Header.ToName) || high(msg.Header.Subject) ||
                   high(msg.TearLine) || high(msg.Origin);
  // The search stops at the first 8-bit byte; a message of plain ASCII gets no CHRS kludge, and
  // one it already has is left alone.
  for (size_t i = 0; !eight_bit && i < msg.Body.Lines.size(); ++i) eight_bit = high(msg.Body.Lines[i]);
  eight_bit = eight_bit || high(msg.Body.Rest);
  for (const TKludge& k : msg.Kludges) eight_bit = eight_bit || high(k.Value);
  if (eight_bit) msg.Kludges.KludgeByName("CHRS:").Value = ChrsOfCharset(kBaseCharset);
}

std::string CleanHeaderLine(std::string_view line) {
  std::string out(line);
  for (char& c : out)
    if (c == '\0' || c == '\x01' || c == '\r' || c == '\n') c = ' ';
  return out;
}

void ApplyRfcHeaders(TFTNMsg& msg, const std::vector<std::string>& raw_lines,
                     const std::string& gate, bool plain, const TUserInfo* identity) {
  bool tear_from_reader = false;  // X-Newsreader or X-Mailer seen
  std::string user_agent;
  for (const std::string& raw_line : raw_lines) {
    if (raw_line.empty()) continue;  // the end of a header block, not a header
    // Whatever the header holds, its kludge stays one kludge line.
    const std::string line = CleanHeaderLine(raw_line);
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      throw TCorvaneError("Invalid Message header!", ErrorKind::kInvalidArgument);
    // The name keeps the colon and the client's case, so a kludge made from it reads "RFC-" plus
    // the name as sent.
    const std::string name = line.substr(0, colon + 1);
    const std::string value = TrimBlanks(line.substr(colon + 1));

    if (HeaderIs(line, "MIME-Version:") || HeaderIs(line, "Content-Type:")) {
      msg.Kludges.KludgeByName("RFC-" + name).Value = value;
      // Skipping the step below writes these two even with `plain`, and keeps them out of the
      // tear-line check.
      continue;
    }

    if (HeaderIs(line, "References:")) {
      msg.Kludges.KludgeByName("REPLY:").Value = MessageIdToMsgId(value);
      if (!plain) msg.Kludges.KludgeByName("RFC-References:").Value = value;
    } else if (HeaderIs(line, "From:")) {
      TCommonAddress a(value);
      // A logged-in user writes under the name of his users-file entry.
      if (identity && !identity->UserName.empty())
        msg.SetFromName(identity->UserName);
      else
        msg.SetFromName(a.Name.empty() ? a.User : a.Name);
      if (identity) {
        msg.SetOrigAddr(TCommonAddress(identity->GetAs5dString()));
        if (!identity->ReplyAddr.empty())
          msg.Kludges.KludgeByName("REPLYADDR:").Value = identity->ReplyAddr;
        if (!identity->ReplyTo.empty())
          msg.Kludges.KludgeByName("REPLYTO:").Value = identity->ReplyTo;
      } else {
        // Nobody vouches for an anonymous From: an FTN address in it is only
        // a reply address, the origin stays the node's own.
        msg.Kludges.KludgeByName("REPLYTO:").Value = gate + " UUCP";
        msg.Kludges.KludgeByName("REPLYADDR:").Value = a.GetAsRFCString();
      }
    } else if (HeaderIs(line, "To:")) {
      TCommonAddress a(value);
      msg.SetToName(a.Name.empty() ? a.User : a.Name);
    } else if (HeaderIs(line, "X-Comment-To:")) {
      std::string to = msg.GetToName();
      // A To: with a name other than "All" wins in either order: before, this skips; after, To:
      // overwrites.
      if (to.empty() || to == "All") msg.SetToName(value);
    } else if (HeaderIs(line, "X-FTN-Origin:")) {
      msg.Origin = value;
    } else if (HeaderIs(line, "Subject:")) {
      const std::string& subject = value;
      if (subject.size() <= kMaxSubject) {
        msg.SetSubject(subject);
      } else {
        // Each long Subject line adds its own pair ahead of any lines already in the body.
        msg.Body.Lines.insert(msg.Body.Lines.begin(), {"Subject: " + subject, ""});
        msg.SetSubject(subject.substr(0, kStoredSubject));
      }
    }

    // Headers handled above reach this step too, so From:, To: and References: also become
    // RFC-<name> kludges unless plain.
    if (SameTextAscii(name, "X-Newsreader:") || SameTextAscii(name, "X-Mailer:")) {
      msg.TearLine = value;
      tear_from_reader = true;
    } else if (!plain && !SameTextAscii(name, "Newsgroups:") && !SameTextAscii(name, "Date:") &&
               !SameTextAscii(name, "Lines:") && !SameTextAscii(name, "Subject:")) {
      msg.Kludges.KludgeByName("RFC-" + name).Value = value;
    }
    // Remembered, not applied at once, so X-Newsreader or X-Mailer wins wherever it stands in the
    // block.
    if (SameTextAscii(name, "User-Agent:")) user_agent = value;
  }
  // Today's clients name themselves in User-Agent only.
  if (!tear_from_reader && !user_agent.empty()) msg.TearLine = user_agent;
  // Repeated after the loop so the user name stands even in a block without From:.
  if (identity && !identity->UserName.empty()) msg.SetFromName(identity->UserName);
}

}  // namespace corvane
