#pragma once
// Rendering of one FTN message as a news article: the overview fields (XOVER)
// and the article with its header block (ARTICLE, HEAD, BODY, STAT). Works on
// plain field values so that it needs neither a socket nor an open base.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/kwCustomNNTPServer.h"
#include "comp/kwFTN/Kludges.h"
#include "text/Recode.h"

namespace corvane {

// The fields of one message as the base gives them, already recoded for the
// client (text memos use CR line ends).
struct TFTNArticleSource {
  int32_t Number = 0;        // the article number (the base's message number)
  int32_t Index = -1;        // its place in the base, when known
  std::string From;
  std::string To;
  std::string Subj;
  std::string FtscDate;      // the message's own FTS date text
  std::string WrittenDate;   // "dd mmm yy  hh:nn:ss" of the written time (may be
                             // left empty when FtscDate is not)
  std::string Kludges;       // kludge memo
  std::string Text;          // body memo
  // When set, Text is still in the base's code page and this table recodes
  // it for the client byte for byte, keeping ASCII (RecodesByteForByte):
  // what the overview needs of a text is found without recoding it all.
  const TCharTable* TextTable = nullptr;
  // Size and CR count of the body when Text is not loaded (overview from a
  // header read); -1: count Text.
  int32_t TextBytes = -1;
  int32_t TextLines = -1;
};

// The local part of a mail address made from an FTN name: every byte other
// than an ASCII letter or digit becomes the delimiter; with "." no dot
// begins or ends it or follows another, and a name without ASCII letters or
// digits gives "noname".
std::string MailboxLocalPart(std::string_view name, char delimiter);

// The FTN address text in parentheses on a message's origin line ("" when
// there is none).
std::string_view OriginAddress(std::string_view text);


class TBrelArticleRenderer {
 public:
  // Header texts that may hold 8-bit bytes pass through this (encoded words).
  using TRecodeLine = std::function<std::string(const std::string&)>;

  // The References value of a message whose parent has this Message-ID:
  // the known ancestors, oldest first, ending with the parent. `index` is
  // the message's place in its base (-1: not known).
  using TAncestors = std::function<std::string(const std::string& parent_id, int index)>;

  TBrelArticleRenderer(std::string host_name, char name_delimiter, TTranslitMode mode,
                       TRecodeLine recode_line);

  // The newsgroup the articles are rendered for (Newsgroups and Xref);
  // without one the overview has no Xref field.
  void SetGroup(std::string group) { group_ = std::move(group); }
  void SetAncestors(TAncestors ancestors) { ancestors_ = std::move(ancestors); }

  // Author text: "\"Name\" <address>" from REPLYADDR, RFC-From or the FTN
  // origin of the MSGID. A name that went out as encoded words is not put in
  // quotes: newsreaders decode encoded words only outside quoted strings.
  // Without a MSGID address the host is that of `origin_address`, else
  // this server's name.
  std::string AuthorAddress(const std::string& name, const TKludges& kludges,
                            const std::string& from_field, bool name_encoded = false,
                            std::string_view origin_address = {}) const;
  // The Message-ID of a message. A message without MSGID (or with one
  // lacking its serial) gets an identifier made from its origin line and a
  // hash of its text, the same on every call.
  std::string MessageIdOf(const TFTNArticleSource& msg, const TKludges& kludges) const;
  // True when the MSGID kludge has an origin and a serial: the Message-ID
  // then comes from it alone, without the message text.
  static bool HasFullMsgId(const TKludges& kludges);

  // The RFC 5322 date of a message (its zone from TZUTC, else the node's);
  // "" when neither its date text nor its written time is a date.
  static std::string DateOf(const TFTNArticleSource& msg, const TKludges& kludges);
  // The References value: "" without a REPLY that names a message.
  std::string ReferencesOf(const TKludges& kludges, int index = -1) const;

  // Overview fields. With the message text loaded, :bytes and :lines are
  // those of the article as FillArticle renders it.
  void FillOverview(const TFTNArticleSource& msg, TArticleHeader* header) const;
  // The same with the message's kludges already parsed.
  void FillOverview(const TFTNArticleSource& msg, const TKludges& kludges, TArticleHeader* header) const;
  void FillArticle(const TFTNArticleSource& msg, const std::string& newsgroup, TNNTPArticle* article) const;
  void FillArticle(const TFTNArticleSource& msg, const TKludges& kludges, const std::string& newsgroup,
                   TNNTPArticle* article) const;

 private:
  std::string Author(const TFTNArticleSource& msg, const TKludges& kludges) const;
  // Subject, From, Date, Message-ID and References.
  void FillFields(const TFTNArticleSource& msg, const TKludges& kludges, TArticleHeader* header) const;
  // The header block of the article whose fields and body line count are
  // known; `routing` are the SEEN-BY and PATH lines the body left out.
  void AppendHeaders(const TFTNArticleSource& msg, const TKludges& kludges, const std::string& newsgroup,
                     const TArticleHeader& fields, size_t body_lines, const std::vector<std::string_view>& routing,
                     std::string* out) const;
  // The same header lines given to `sink` (Line: parts ended by CR LF; Raw:
  // a whole line): written into a text or only measured.
  template <typename Sink>
  void WriteHeaders(const TFTNArticleSource& msg, const TKludges& kludges, const std::string& newsgroup,
                    const TArticleHeader& fields, size_t body_lines, const std::vector<std::string_view>& routing,
                    Sink& sink) const;

  std::string host_;
  std::string group_;
  TAncestors ancestors_;
  char delimiter_;
  TTranslitMode mode_;
  bool utf8_;  // the client's charset is UTF-8 (characters are code points)
  TRecodeLine recode_line_;
};

}  // namespace corvane
