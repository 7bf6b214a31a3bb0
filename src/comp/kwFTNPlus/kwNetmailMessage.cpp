#include "comp/kwFTNPlus/kwNetmailMessage.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/Kludges.h"
#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTNPlus/kwBrelNNTPArticle.h"
#include "text/Encoders.h"
#include "text/MimeEncode.h"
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

namespace {

// "zone:net/node.point" of the recipient: the INTL kludge's destination
// zone (the default zone without one) and the TOPT point.
std::string RecipientAddress(const TNetmailRecord& rec, const TKludges& kludges, uint32_t defaultZone) {
  uint32_t zone = rec.DestZone != 0 ? rec.DestZone : defaultZone;
  uint32_t net = rec.DestNet, node = rec.DestNode;
  std::string_view intl = TrimView(kludges.ValueOf("INTL"));
  if (!intl.empty()) {
    TCommonAddress dest(intl.substr(0, intl.find(' ')));
    if (dest.Zone != 0 && dest.Net != 0) {
      zone = dest.Zone;
      net = dest.Net;
      node = dest.Node;
    }
  }
  uint32_t point = 0;
  std::string_view topt = TrimView(kludges.ValueOf("TOPT"));
  std::from_chars(topt.data(), topt.data() + topt.size(), point);
  return TCommonAddress(zone, net, node, point).GetAs4dString();
}

// "Display name" <local@host>: the name as the header text makes it, the
// local part from the name's ASCII letters and digits.
std::string NamedAddress(const std::string& display, const std::string& name, char delimiter,
                         const std::string& host) {
  std::string r = DisplayName(display);
  r += " <";
  r += MailboxLocalPart(name, delimiter);
  r += '@';
  r += host.empty() ? std::string("fidonet.invalid") : host;
  r += '>';
  return r;
}

std::string Boundary(const std::string& msgid) {
  uint32_t hash = 2166136261u;
  for (char c : msgid) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char buf[40];
  std::snprintf(buf, sizeof buf, "=_corvane_%08x_part", hash);
  return buf;
}

// The file's bytes in base64 lines of 76 characters, each ended by CR LF.
std::string Base64Lines(std::string_view data) {
  std::string b64 = Base64Encode(data);
  std::string out;
  out.reserve(b64.size() + b64.size() / 38 + 2);
  for (size_t i = 0; i < b64.size(); i += 76) {
    out.append(b64, i, 76);
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::string RenderNetmail(const TNetmailRecord& rec, const TNetmailRenderOptions& options) {
  // Every header text from the message: no line break or NUL may survive.
  auto header = [&options](const std::string& s) {
    std::string safe = HeaderSafe(s);
    return options.HeaderText ? options.HeaderText(safe) : safe;
  };
  const bool attach = (rec.Attr & kAttrFileAttached) != 0;

  TKludges kludges(rec.Kludges);
  std::vector<std::string> kludgeHeaders;
  for (const TKludge& k : kludges) {
    if (k.Name.empty()) continue;
    std::string shortName = HeaderSafe(k.Name);
    if (shortName.back() == ':') shortName.pop_back();
    if (k.Name.find("RFC-") != std::string::npos && !IsReservedRfcKludge(k.Name)) {
      kludgeHeaders.push_back(shortName.substr(shortName.size() < 4 ? shortName.size() : 4) + ": " + header(k.Value));
    } else {
      kludgeHeaders.push_back("X-FTN-" + shortName + ": " + header(k.Value));
    }
  }

  // A base that ends the kludge part at CR LF leaves the LF in front of the body.
  std::vector<std::string> body = SplitLines(!rec.Text.empty() && rec.Text[0] == '\n' ? rec.Text.substr(1) : rec.Text);
  std::vector<std::string> paths;
  while (!body.empty() && !body.back().empty() && body.back()[0] == '\x01') {
    paths.insert(paths.begin(), HeaderSafe(body.back().substr(1)));
    body.pop_back();
  }

  std::string msgid = std::string(TrimView(kludges.ValueOf("MSGID:")));
  if (msgid.empty()) msgid = SubstituteMsgId(rec, kludges, options.DefaultZone);
  std::string from;
  std::string_view reply_addr = TrimView(kludges.ValueOf("REPLYADDR:"));
  if (!reply_addr.empty()) {
    // "Name <address>" or the address alone: the address part.
    size_t lt = reply_addr.find('<');
    size_t gt = lt == std::string_view::npos ? std::string_view::npos : reply_addr.find('>', lt);
    std::string_view address = lt != std::string_view::npos && gt != std::string_view::npos
                                   ? reply_addr.substr(lt + 1, gt - lt - 1)
                                   : reply_addr;
    from = DisplayName(header(TrimBlanks(rec.From))) + " <" + HeaderSafe(address) + ">";
  } else {
    from = NamedAddress(header(TrimBlanks(rec.From)), TrimBlanks(rec.From), options.NameDelimiter,
                        ExtractFTNAddr(msgid));
  }
  const std::string to = NamedAddress(header(TrimBlanks(rec.To)), TrimBlanks(rec.To), options.NameDelimiter,
                                      ExtractFTNAddr(RecipientAddress(rec, kludges, options.DefaultZone)));

  // The attached file, or a line in the text saying why it is not there.
  TAttachFile file;
  const std::string file_name = AttachFileName(rec.Subj);
  if (attach && options.Attach) {
    file = options.Attach(rec.Subj);
    if (!file.Sent) {
      body.emplace_back();
      body.push_back("[File " + file.Name + " was not attached: " + file.Refusal + "]");
    }
  }

  // The text as format=flowed lines.
  std::string text;
  size_t lines = 0;
  for (const auto& line : body) lines += AppendFlowedLine(line, options.Utf8, &text);

  std::string out;
  out += "From: " + from + "\r\n";
  out += "To: " + to + "\r\n";
  out += "Subject: " + header(attach ? file_name : rec.Subj) + "\r\n";
  out += "Message-ID: " + MSGID2MessageId(msgid) + "\r\n";
  if (std::string date = Rfc5322DateOfFtn(rec.Date, kludges.ValueOf("TZUTC")); !date.empty())
    out += "Date: " + date + "\r\n";
  out += "X-FTN-Date: " + HeaderSafe(rec.Date) + "\r\n";
  std::string_view reply = TrimView(kludges.ValueOf("REPLY:"));
  if (reply.find(' ') != std::string_view::npos) out += "References: " + MSGID2MessageId(reply) + "\r\n";
  out += "Lines: " + std::to_string(lines) + "\r\n";
  for (const auto& h : kludgeHeaders) out += h + "\r\n";
  for (const auto& p : paths) out += "X-Comment-Path: " + p + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  const std::string text_type =
      "Content-Type: text/plain; charset=" + options.Charset + "; format=flowed; delsp=no\r\n"
      "Content-Transfer-Encoding: 8bit\r\n";
  if (file.Sent && !options.AttachAsUUE) {
    // The text, then the file as an application/octet-stream part.
    const std::string boundary = Boundary(msgid);
    std::string quoted_name = file.Name;
    for (char& c : quoted_name)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 32) c = '_';
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n" + text_type + "\r\n" + text;
    out += "--" + boundary + "\r\n";
    out += "Content-Type: application/octet-stream; name=\"" + quoted_name + "\"\r\n";
    out += "Content-Disposition: attachment; filename=\"" + quoted_name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += Base64Lines(file.Content);
    out += "--" + boundary + "--\r\n";
    return out;
  }
  out += text_type;
  out += "\r\n";
  out += text;
  if (file.Sent) {
    std::string uue;
    AppendAttachAsUUE(&uue, file.Name, file.Content);
    out += WithCrLf(uue);
    out += "\r\n";
  }
  return out;
}

}  // namespace corvane
