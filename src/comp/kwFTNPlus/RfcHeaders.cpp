#include "comp/kwFTNPlus/RfcHeaders.h"

#include <cctype>

#include "comp/kwFTN/FTNAddress.h"
#include "platform/Error.h"
#include "text/Encoders.h"
#include "text/Recode.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

constexpr size_t kMaxSubject = 72;    // longer ones also go into the body
constexpr size_t kStoredSubject = 71;  // what the header field holds

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeQ(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      out += ' ';
    } else if (s[i] == '=' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Parses one encoded word "=?koi8-r?X?text?=" at `pos`; on success stores the
// decoded bytes and the position after the word.
bool ParseKoi8Word(const std::string& v, size_t pos, std::string* decoded, size_t* end) {
  static const std::string kPrefix = "=?koi8-r?";
  if (v.size() < pos + kPrefix.size() + 4) return false;
  if (!SameTextAscii(std::string_view(v).substr(pos, kPrefix.size()), kPrefix)) return false;
  size_t p = pos + kPrefix.size();
  char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(v[p])));
  if ((enc != 'B' && enc != 'Q') || v[p + 1] != '?') return false;
  size_t text_begin = p + 2;
  size_t close = v.find("?=", text_begin);
  if (close == std::string::npos) return false;
  std::string text = v.substr(text_begin, close - text_begin);
  *decoded = enc == 'B' ? Base64Decode(text) : DecodeQ(text);
  *end = close + 2;
  return true;
}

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

std::string DecodeKoi8Subject(const std::string& value) {
  std::string out, koi;
  size_t i = 0;
  bool last_was_word = false;
  while (i < value.size()) {
    std::string decoded;
    size_t end;
    if (ParseKoi8Word(value, i, &decoded, &end)) {
      koi += decoded;
      i = end;
      last_was_word = true;
      continue;
    }
    if (last_was_word) {
      // Blanks between two encoded words are not part of the text.
      size_t j = i;
      while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
      if (j > i && ParseKoi8Word(value, j, &decoded, &end)) {
        i = j;
        continue;
      }
      RecodeKoiDos(&koi);
      out += koi;
      koi.clear();
      last_was_word = false;
    }
    out += value[i++];
  }
  RecodeKoiDos(&koi);
  out += koi;
  return out;
}

void ApplyRfcHeaders(TFTNMsg& msg, const std::vector<std::string>& lines,
                     const std::string& gate, bool plain, const TUserInfo* identity) {
  for (const std::string& line : lines) {
    if (line.empty()) continue;  // the end of a header block, not a header
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      throw TCorvaneError("Invalid Message header!", ErrorKind::kInvalidArgument);
    const std::string name = line.substr(0, colon + 1);
    const std::string value = TrimBlanks(line.substr(colon + 1));

    if (HeaderIs(line, "MIME-Version:") || HeaderIs(line, "Content-Type:")) {
      msg.Kludges.KludgeByName("RFC-" + name).Value = value;
      continue;
    }

    if (HeaderIs(line, "References:")) {
      msg.Kludges.KludgeByName("REPLY:").Value = MessageIdToMsgId(value);
      if (!plain) msg.Kludges.KludgeByName("RFC-References:").Value = value;
    } else if (HeaderIs(line, "From:")) {
      TCommonAddress a(value);
      msg.SetFromName(a.Name.empty() ? a.User : a.Name);
      if (identity) {
        msg.SetOrigAddr(TCommonAddress(identity->GetAs5dString()));
        if (!identity->ReplyAddr.empty())
          msg.Kludges.KludgeByName("REPLYADDR:").Value = identity->ReplyAddr;
        if (!identity->ReplyTo.empty())
          msg.Kludges.KludgeByName("REPLYTO:").Value = identity->ReplyTo;
      } else if (a.Zone != 0 && a.Net != 0) {
        msg.SetOrigAddr(a);
      } else {
        msg.Kludges.KludgeByName("REPLYTO:").Value = gate + " UUCP";
        msg.Kludges.KludgeByName("REPLYADDR:").Value = a.GetAsRFCString();
      }
    } else if (HeaderIs(line, "To:")) {
      TCommonAddress a(value);
      msg.SetToName(a.Name.empty() ? a.User : a.Name);
    } else if (HeaderIs(line, "X-Comment-To:")) {
      std::string to = msg.GetToName();
      if (to.empty() || to == "All") msg.SetToName(value);
    } else if (HeaderIs(line, "X-FTN-Origin:")) {
      msg.Origin = value;
    } else if (HeaderIs(line, "Subject:")) {
      std::string subject = DecodeKoi8Subject(value);
      if (subject.size() <= kMaxSubject) {
        msg.SetSubject(subject);
      } else {
        msg.Body.Lines.insert(msg.Body.Lines.begin(), {"Subject: " + subject, ""});
        msg.SetSubject(subject.substr(0, kStoredSubject));
      }
    }

    if (SameTextAscii(name, "X-Newsreader:") || SameTextAscii(name, "X-Mailer:")) {
      msg.TearLine = value;
    } else if (!plain && !SameTextAscii(name, "Newsgroups:") && !SameTextAscii(name, "Date:") &&
               !SameTextAscii(name, "Lines:") && !SameTextAscii(name, "Subject:")) {
      msg.Kludges.KludgeByName("RFC-" + name).Value = value;
    }
  }
}

}  // namespace corvane
