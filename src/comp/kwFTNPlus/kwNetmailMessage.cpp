#include "comp/kwFTNPlus/kwNetmailMessage.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/Kludges.h"
#include "text/Encoders.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// Splits at CR, LF or CR LF; a final line end does not start another line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Kludges whose RFC- form the mail headers already carry, or must not take
// from a kludge; they are shown as X-FTN- lines instead.
bool IsReservedRfcKludge(const std::string& name) {
  static const char* const kReserved[] = {"RFC-Newsgroups:", "RFC-Date:",       "RFC-Lines:",
                                          "RFC-To:",         "RFC-Message-ID:", "RFC-References:",
                                          "RFC-From:"};
  for (const char* r : kReserved) {
    if (SameTextAscii(name, r)) return true;
  }
  return false;
}

// A display name for the From header: an encoded word stands as it is
// (it may not sit inside quotes), any other text is quoted.
std::string DisplayName(const std::string& text) {
  if (text.rfind("=?", 0) == 0) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Every line end of the text becomes CR LF (the uuencoded lines end with LF).
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// "zone:net/node.point serial" for a message without MSGID: the sender from
// the INTL and FMPT kludges or the header, the serial a hash of the message.
std::string SubstituteMsgId(const TNetmailRecord& rec, const TKludges& kludges, uint32_t defaultZone) {
  uint32_t zone = rec.OrigZone != 0 ? rec.OrigZone : defaultZone;
  std::string_view intl = TrimView(kludges.ValueOf("INTL"));
  size_t blank = intl.find(' ');
  if (blank != std::string_view::npos) {
    TCommonAddress orig(TrimView(intl.substr(blank + 1)));
    if (orig.Zone != 0) zone = orig.Zone;
  }
  uint32_t point = rec.OrigPoint;
  std::string_view fmpt = TrimView(kludges.ValueOf("FMPT"));
  if (!fmpt.empty()) {
    uint32_t value = 0;
    auto [p, ec] = std::from_chars(fmpt.data(), fmpt.data() + fmpt.size(), value);
    if (ec == std::errc() && p == fmpt.data() + fmpt.size()) point = value;
  }
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const std::string* part : {&rec.From, &rec.To, &rec.Subj, &rec.Date, &rec.Kludges, &rec.Text}) {
    for (char c : *part) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    hash = (hash ^ 0xFFu) * 16777619u;
  }
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08x", hash);
  return TCommonAddress(zone, rec.OrigNet, rec.OrigNode, point).GetAs4dString() + " " + serial;
}

}  // namespace

std::string AttachFileName(const std::string& subj) {
  size_t cut = subj.find_last_of("\\/:");
  return cut == std::string::npos ? subj : subj.substr(cut + 1);
}

std::string RenderNetmail(const TNetmailRecord& rec, const TNetmailRenderOptions& options) {
  auto header = [&options](const std::string& s) { return options.HeaderText ? options.HeaderText(s) : s; };
  const bool attach = (rec.Attr & kAttrFileAttached) != 0;

  TKludges kludges(rec.Kludges);
  std::vector<std::string> kludgeHeaders;
  for (const TKludge& k : kludges) {
    if (k.Name.empty()) continue;
    std::string shortName = k.Name;
    if (shortName.back() == ':') shortName.pop_back();
    if (k.Name.find("RFC-") != std::string::npos && !IsReservedRfcKludge(k.Name)) {
      kludgeHeaders.push_back(shortName.substr(shortName.size() < 4 ? shortName.size() : 4) + ": " + k.Value);
    } else {
      kludgeHeaders.push_back("X-FTN-" + shortName + ": " + k.Value);
    }
  }

  // A base that ends the kludge part at CR LF leaves the LF in front of the body.
  std::vector<std::string> body = SplitLines(!rec.Text.empty() && rec.Text[0] == '\n' ? rec.Text.substr(1) : rec.Text);
  std::vector<std::string> paths;
  while (!body.empty() && !body.back().empty() && body.back()[0] == '\x01') {
    paths.insert(paths.begin(), body.back().substr(1));
    body.pop_back();
  }

  std::string msgid = std::string(TrimView(kludges.ValueOf("MSGID:")));
  if (msgid.empty()) msgid = SubstituteMsgId(rec, kludges, options.DefaultZone);
  std::string mailbox = std::string(kludges.ValueOf("REPLYADDR:"));
  if (mailbox.empty()) {
    for (char c : TrimBlanks(rec.From)) mailbox += IsAsciiAlnum(c) ? c : options.NameDelimiter;
    mailbox += "@" + ExtractFTNAddr(msgid);
  }

  std::string out;
  out += "From: " + DisplayName(header(rec.From)) + " <" + mailbox + ">\r\n";
  out += "To: " + header(TrimBlanks(rec.To)) + "\r\n";
  out += "Subject: " + header(attach ? AttachFileName(rec.Subj) : rec.Subj) + "\r\n";
  out += "Message-ID: " + MSGID2MessageId(msgid) + "\r\n";
  out += "Date: " + rec.Date + "\r\n";
  std::string reply = std::string(kludges.ValueOf("REPLY:"));
  if (!reply.empty()) out += "References: " + MSGID2MessageId(reply) + "\r\n";
  out += "Lines: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : kludgeHeaders) out += h + "\r\n";
  for (const auto& p : paths) out += "X-Comment-Path: " + p + "\r\n";
  out += "\r\n";
  for (const auto& line : body) out += line + "\r\n";

  if (attach && options.Attach) {
    const TAttachFile file = options.Attach(rec.Subj);
    if (file.Sent) {
      std::string uue;
      AppendAttachAsUUE(&uue, file.Name, file.Content);
      out += WithCrLf(uue);
    } else {
      out += "\r\n[File " + file.Name + " was not attached: " + file.Refusal + "]";
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace corvane
