#include "comp/kwFTNPlus/kwBrelNNTPArticle.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "comp/kwFTN/bases/FTNDataSet.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// Lines of a memo, split at CR LF, CR or LF; a final line end adds no empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t b = 0;
  for (size_t i; (i = FindAnyOf(text, "\r\n", b)) != std::string_view::npos;) {
    lines.push_back(text.substr(b, i - b));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    b = i + 1;
  }
  if (b < text.size()) lines.push_back(text.substr(b));
  return lines;
}

std::string DropFinalColon(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  return std::string(name);
}

// Kludges that shape other headers (or would contradict the MIME headers the
// gateway writes itself) are shown under X-FTN- names.
bool IsReservedRfcKludge(std::string_view name) {
  static const char* const kReserved[] = {
      "RFC-Newsgroups:", "RFC-Date:",         "RFC-Lines:",        "RFC-To:",
      "RFC-Message-ID:", "RFC-References:",   "RFC-From:",         "RFC-MIME-Version:",
      "RFC-Content-Type:", "RFC-Content-Transfer-Encoding:",
  };
  std::string with_colon(name);
  if (with_colon.empty() || with_colon.back() != ':') with_colon += ':';
  for (const char* r : kReserved)
    if (SameTextAscii(with_colon, r)) return true;
  return false;
}

uint32_t Fnv1a(std::initializer_list<std::string_view> parts) {
  uint32_t h = 2166136261u;
  for (auto p : parts) {
    for (char c : p) {
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
    h ^= 0xff;  // separator, so ("ab","c") and ("a","bc") differ
    h *= 16777619u;
  }
  return h;
}

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

}  // namespace

std::string_view CharsetOfTranslit(TTranslitMode mode) {
  switch (mode) {
    case tmAnsi:
      return "windows-1251";
    case tmNone:
      return "ibm866";
    case tmKoi:
    default:
      return "koi8-r";
  }
}

TBrelArticleRenderer::TBrelArticleRenderer(std::string host_name, char name_delimiter, TTranslitMode mode,
                                           TRecodeLine recode_line)
    : host_(std::move(host_name)),
      delimiter_(name_delimiter == '\0' ? '.' : name_delimiter),
      mode_(mode),
      recode_line_(std::move(recode_line)) {}

std::string TBrelArticleRenderer::AuthorAddress(const std::string& name, const TKludges& k,
                                                const std::string& from_field, bool name_encoded) const {
  std::string r = name_encoded ? name + " <" : "\"" + name + "\" <";
  std::string_view reply_addr = TrimView(k.ValueOf("REPLYADDR"));
  if (!reply_addr.empty()) {
    size_t lt = reply_addr.find('<');
    size_t gt = lt == std::string_view::npos ? std::string_view::npos : reply_addr.find('>', lt);
    if (lt != std::string_view::npos && reply_addr.find('>') != std::string_view::npos)
      r.append(reply_addr.substr(lt + 1, (gt == std::string_view::npos ? reply_addr.size() : gt) - lt - 1));
    else
      r.append(reply_addr);
    r += '>';
    return r;
  }
  std::string_view rfc_from = TrimView(k.ValueOf("RFC-From"));
  if (!rfc_from.empty()) return std::string(rfc_from);
  std::string local = TrimBlanks(from_field);
  for (char& c : local)
    if (!IsAsciiAlnum(c)) c = delimiter_;
  if (delimiter_ == '.') {
    // A dot may not begin or end the local part nor follow another dot:
    // "Ivan  Petrov" gives Ivan.Petrov, a name without ASCII letters noname.
    std::string atom;
    for (char c : local)
      if (c != '.' || (!atom.empty() && atom.back() != '.')) atom.push_back(c);
    while (!atom.empty() && atom.back() == '.') atom.pop_back();
    local = atom.empty() ? "noname" : atom;
  }
  r += local;
  r += '@';
  r += ExtractFTNAddr(TrimView(k.ValueOf("MSGID")));
  r += '>';
  return r;
}

std::string TBrelArticleRenderer::Author(const TFTNArticleSource& msg, const TKludges& k) const {
  std::string name = recode_line_(msg.From);
  return AuthorAddress(name, k, msg.From, name != msg.From);
}

bool TBrelArticleRenderer::HasFullMsgId(const TKludges& k) {
  return TrimBlanks(k.ValueOf("MSGID")).find(' ') != std::string::npos;
}

std::string TBrelArticleRenderer::MessageIdOf(const TFTNArticleSource& msg, const TKludges& k) const {
  std::string msgid = TrimBlanks(k.ValueOf("MSGID"));
  if (msgid.find(' ') != std::string::npos) return MSGID2MessageId(msgid);
  std::string serial = Hex8(Fnv1a({msg.From, msg.Subj, msg.FtscDate, msg.Text}));
  if (msgid.empty()) {
    // The origin line's address: "... (2:5020/1042.7)".
    std::string_view text = msg.Text;
    size_t o = text.find("* Origin");
    std::string_view tail = text.substr(o == std::string_view::npos ? 0 : o, 80);
    size_t cr = tail.find('\r');
    tail = cr == std::string_view::npos ? std::string_view() : tail.substr(0, cr + 1);
    std::string address;
    size_t open = tail.rfind('(');
    if (open != std::string_view::npos) {
      size_t close = tail.find(')', open);
      if (close != std::string_view::npos) address = std::string(tail.substr(open + 1, close - open - 1));
    }
    msgid = address + " " + serial;
  } else {
    msgid += " " + serial;
  }
  return MSGID2MessageId(msgid);
}

void TBrelArticleRenderer::FillOverview(const TFTNArticleSource& msg, TArticleHeader* h) const {
  FillOverview(msg, TKludges(msg.Kludges), h);
}

void TBrelArticleRenderer::FillOverview(const TFTNArticleSource& msg, const TKludges& k, TArticleHeader* h) const {
  h->Subject = recode_line_(msg.Subj);
  h->From = Author(msg, k);
  h->Date = msg.FtscDate.empty() ? msg.WrittenDate : msg.FtscDate;
  h->MessageId = MessageIdOf(msg, k);
  std::string reply = TrimBlanks(k.ValueOf("REPLY"));
  h->References = !reply.empty() && reply.find(' ') != std::string::npos ? MSGID2MessageId(reply) : reply;
  h->Lines = msg.TextLines >= 0 ? msg.TextLines : static_cast<int32_t>(CountLines(msg.Text));
  h->Bytes = msg.TextBytes >= 0 ? msg.TextBytes : static_cast<int32_t>(msg.Text.size());
}

void TBrelArticleRenderer::FillArticle(const TFTNArticleSource& msg, const std::string& newsgroup,
                                       TNNTPArticle* a) const {
  TKludges k(msg.Kludges);

  // Kludge headers.
  std::vector<std::string> kludge_headers;
  for (const TKludge& kl : k) {
    if (kl.Name.empty()) continue;
    if (kl.Name.find("RFC-") != std::string::npos && !IsReservedRfcKludge(kl.Name)) {
      std::string n = DropFinalColon(kl.Name);
      kludge_headers.push_back(n.substr(std::min<size_t>(4, n.size())) + ": " + kl.Value);
    } else {
      kludge_headers.push_back("X-FTN-" + DropFinalColon(kl.Name) + ": " + kl.Value);
    }
  }

  // SEEN-BY and PATH lines after the origin line become headers.
  std::vector<std::string_view> body = SplitLines(msg.Text);
  std::vector<std::string> routing;
  for (size_t i = body.size(); i-- > 0;) {
    std::string_view line = body[i];
    if (line.substr(0, 8) == "SEEN-BY:") {
      routing.insert(routing.begin(), "X-FTN-SEEN-BY:" + std::string(line.substr(8)));
      body.erase(body.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (line.substr(0, 5) == "\x01PATH") {
      routing.insert(routing.begin(), "X-FTN-PATH:" + std::string(line.substr(std::min<size_t>(6, line.size()))));
      body.erase(body.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (line.substr(0, 10) == " * Origin:") {
      break;
    }
  }

  std::string h;
  auto add = [&h](std::string_view line) {
    h.append(line);
    h.append("\r\n");
  };
  std::string_view rfc_path = TrimView(k.ValueOf("RFC-Path"));
  add("Path: " + host_ + "!" + (rfc_path.empty() ? std::string("not-for-mail") : std::string(rfc_path)));
  add("Distribution: fido7");
  add("From: " + Author(msg, k));
  add("X-Comment-To: " + recode_line_(msg.To));
  add("Newsgroups: " + newsgroup);
  add("Subject: " + recode_line_(msg.Subj));
  a->MessageId = MessageIdOf(msg, k);
  add("Message-ID: " + a->MessageId);
  add("Date: " + msg.FtscDate);
  std::string_view reply = TrimView(k.ValueOf("REPLY"));
  if (!reply.empty()) add("References: " + MSGID2MessageId(reply));
  add("Lines: " + std::to_string(body.size()));
  add("Xref: " + host_ + " " + newsgroup + ":" + std::to_string(msg.Number));
  for (const auto& r : routing) add(r);
  for (size_t i = 0; i < kludge_headers.size(); ++i) {
    if (i == 0 && LowerCase1251(kludge_headers[0]).find("path") != std::string::npos) continue;
    add(kludge_headers[i]);
  }
  add("MIME-Version: 1.0");
  add("Content-Type: text/plain; charset=" + std::string(CharsetOfTranslit(mode_)));
  add("Content-Transfer-Encoding: 8bit");

  std::string b;
  size_t total = 0;
  for (auto line : body) total += line.size() + 2;
  b.reserve(total);
  for (auto line : body) {
    b.append(line);
    b.append("\r\n");
  }
  a->Number = msg.Number;
  a->Headers = std::move(h);
  a->Body = std::move(b);
}

}  // namespace corvane
