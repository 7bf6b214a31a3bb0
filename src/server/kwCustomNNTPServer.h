#pragma once
// The NNTP engine: a news server session that knows the protocol but not the
// message store. TkwCustomNNTPServerThread reads command lines, keeps the
// selected group and the current article, formats every reply and asks its
// virtual operations for the data; the gateway subclass implements them over
// FTN message bases. Nothing here knows FTN.
//
// Article numbering. The session speaks of three numbers:
//   - the article number: what the client sees (GROUP, ARTICLE n, XOVER);
//     it is the base's own message number and grows with the base;
//   - the index: 0-based position of an article among the group's articles;
//   - whatever the store uses underneath (the gateway's business).
// GetArticleNom(index) converts index -> number; IndexOfArticle(number)
// converts back (binary search, numbers ascend with the index).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/kwServer.h"
#include "server/kwServerClientThread.h"

namespace corvane {

// Reply codes, named by meaning. No handler writes a bare number.
enum class TNNTPReply : int {
  kHelpFollows = 100,
  kCapabilitiesFollow = 101,
  kDate = 111,
  kReadyPostingAllowed = 200,
  kReadyNoPosting = 201,
  kSlaveNoted = 202,
  kClosing = 205,
  kGroupSelected = 211,
  kListFollows = 215,
  kArticleFollows = 220,
  kHeadFollows = 221,
  kBodyFollows = 222,
  kArticleExists = 223,
  kOverviewFollows = 224,
  kHeadersFollow = 225,
  kNewNewsFollows = 230,
  kNewGroupsFollow = 231,
  kArticlePosted = 240,
  kServiceUnavailable = 400,
  kAuthAccepted = 281,
  kSendArticle = 340,
  kMoreAuthRequired = 381,
  kContinueWithTls = 382,
  kNoSuchGroup = 411,
  kNoGroupSelected = 412,
  kNoCurrentArticle = 420,
  kNoNextArticle = 421,
  kNoPreviousArticle = 422,
  kNoSuchArticleNumber = 423,
  kNoSuchArticleId = 430,
  kArticleNotWanted = 435,
  kEncryptionRequired = 483,
  kPostingNotAllowed = 440,
  kPostingFailed = 441,
  kUnknownCommand = 500,
  kSyntaxError = 501,
  kNoPermission = 502,
  kNotPerformed = 503,
};

// What one fetch command sends of an article.
enum class TArticlePart { apArticle, apHead, apBody, apStat };

// Overview record of one article: Number goes in, the rest comes out.
struct TArticleHeader {
  int32_t Number = 0;
  std::string Subject;
  std::string From;
  std::string Date;
  std::string MessageId;
  std::string References;
  int32_t Bytes = 0;
  int32_t Lines = 0;
  // The Xref header's value ("host group:number"); empty: no Xref field.
  std::string Xref;
};

// The article most recently retrieved. Headers and Body hold CRLF-ended
// lines, not dot-stuffed and without the terminating "." line: the engine
// stuffs and terminates whatever it sends.
struct TNNTPArticle {
  int32_t Number = 0;
  std::string MessageId;
  std::string Headers;
  std::string Body;
  bool Loaded() const { return Number != 0 || !Headers.empty(); }
};

// A date and time as a client gives it to NEWNEWS or NEWGROUPS, in the
// server's local time.
struct TNNTPDateTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  // Days since 1899-12-30 with the time of day as the fraction.
  double AsDays() const;
  std::string AsText() const;  // "yyyy-mm-dd hh:nn:ss"
};

namespace nntp {

// "n", "n-" (n to the end), "n-m". False for anything else.
// An open end is returned as INT32_MAX.
bool ParseRange(std::string_view text, int32_t* first, int32_t* last);

// The first word of `text` when it has the form "<...>"; empty otherwise.
std::string ParseMessageId(std::string_view text);

// The overview line of an article (without its line end): the number and
// the seven fields separated by tabs, then "Xref: ..." when the header has
// one; control bytes in the text fields become blanks, so a field can
// neither split the line nor end it.
std::string FormatOverviewLine(const TArticleHeader& header);
// The same appended to `line`, without its line end.
void AppendOverviewLine(std::string* line, const TArticleHeader& header);

// Position of a header or metadata name among the overview fields (Subject
// 1 ... :bytes 6, :lines 7, Xref 8; "Bytes" and "Lines" name the counts
// too), 0 for a name the overview does not hold. Any case.
int OverviewFieldOf(std::string_view name);
// The value of field `field` (as OverviewFieldOf numbers them) of an
// overview line; for Xref without its "Xref: " prefix.
std::string_view OverviewField(std::string_view line, int field);
// The value of header `name` (any case) in a CRLF header block, unfolded,
// control bytes made blanks and trimmed; false when the header is absent.
bool HeaderValue(std::string_view headers, std::string_view name, std::string* value);

// Article number argument: decimal digits only, else 0.
int32_t ParseArticleNumber(std::string_view text);

// "date time [GMT]" with date yymmdd (year 2000+yy) or yyyymmdd and time
// hhmmss; a GMT zone is converted to local time. False for a malformed or
// impossible date or time.
bool ParseNewsDate(std::string_view date, std::string_view time, bool gmt, TNNTPDateTime* out);

// File-mask match without regard to case: "*" any run, "?" one byte,
// "[...]" a set (ranges "a-z", "!" or "^" negates).
bool MatchesMask(std::string_view mask, std::string_view name);

}  // namespace nntp

// The listening server of the news protocol (default port 119). Its
// HeadersTypeCode reaches every session through TkwServer::GetThread; the
// gateway server makes the sessions.
class TkwCustomNNTPServer : public TkwServer {
 public:
  TkwCustomNNTPServer();
  std::string BusyReply() const override { return "400 Too many connections, try again later\r\n"; }
};

class TkwCustomNNTPServerThread : public TkwServerClientThread {
 public:
  explicit TkwCustomNNTPServerThread(TkwServer& server);
  ~TkwCustomNNTPServerThread() override;

  // One row of the command table. Rows are matched in order against the
  // trimmed line; a row matches when the line begins with its name (any
  // case), so the more specific rows come first.
  struct TCommandRow {
    const char* Name;
    void (TkwCustomNNTPServerThread::*Handler)(const std::string& params);
    bool ParamsAfterName;  // params = the rest after the name (AUTHINFO rows)
  };
  static const std::vector<TCommandRow>& CommandTable();
  // Largest article POST accepts.
  static constexpr size_t kMaxArticleSize = 4 * 1024 * 1024;
  // Most distinct newsgroups one post may name (441 beyond).
  static constexpr size_t kMaxPostNewsgroups = 20;

  // This machine's host name (greeting, Path and Xref headers).
  static const std::string& LocalHostName();

  bool PostingAllowed() const { return posting_allowed_; }
  bool Authenticated() const { return authenticated_; }
  const std::string& CurrentGroupName() const { return current_group_; }
  int32_t CurrentArticleNumber() const { return current_number_; }

 protected:
  // Clears the selected group; gateways call it first from their Prepare.
  void Prepare() override;
  void SendGreeting() override;
  void HandleRecivedCommand(const std::string& line) override;
  void HandleLineTooLong() override;
  void HandleIdleTimeout() override;

  // ---- operations the gateway supplies --------------------------------
  // Selects a group for the count, number and retrieval operations; also
  // sets the posting flag for it. False: unknown or not readable.
  virtual bool SetActiveGroup(const std::string& name) = 0;
  // Fills the overview record of header->Number; false when there is none.
  virtual bool PrepareHeader(TArticleHeader& header);
  // Article number of the article at a 0-based index (0 for index < 0).
  virtual int32_t GetArticleNom(int32_t index) = 0;
  virtual int32_t GetArticlesCount() = 0;
  // Load an article into Current(); on failure they reply themselves.
  virtual bool RetriveArticle(int32_t number);
  virtual bool RetriveArticle(const std::string& message_id);
  // Posting: 0 = may proceed.
  virtual int BeginSaveArticles(const std::vector<std::string>& groups);
  virtual bool DoSaveArticle(const std::string& group, const std::string& article);
  virtual void EndSaveArticles();
  // A post failed after BeginSaveArticles accepted it: drop what was made.
  virtual void CancelSaveArticles();
  // The overview line (as FormatOverviewLine makes it, without line end)
  // of every article numbered first..last, in order, to `f`. By default
  // one PrepareHeader per article; a gateway with prepared lines overrides.
  virtual void ForEachOverviewLine(int32_t first, int32_t last,
                                   const std::function<void(int32_t number, std::string_view line)>& f);
  // The header block of an article of the current group, without replying
  // and without changing the current article; false when there is none.
  virtual bool ReadArticleHeaders(int32_t number, std::string* headers);
  // When the group came into being, in seconds since 1970; 0 when unknown.
  virtual int64_t GroupCreated(const std::string& name);
  // Data lines of LIST NEWSGROUPS and NEWNEWS, sent with SendDataLine.
  // The descriptions are only those of groups the session may read.
  virtual void SendNewsListDesc(const std::vector<std::string>& groups);
  virtual void SendNewNewsList(const std::vector<std::string>& groups, const TNNTPDateTime& since);

  // ---- command handlers -------------------------------------------------
  virtual void ProcessARTICLE(const std::string& params);
  virtual void ProcessBODY(const std::string& params);
  virtual void ProcessCAPABILITIES(const std::string& params);
  virtual void ProcessGROUP(const std::string& params);
  virtual void ProcessHEAD(const std::string& params);
  virtual void ProcessHELP(const std::string& params);
  virtual void ProcessIHAVE(const std::string& params);
  virtual void ProcessLAST(const std::string& params);
  virtual void ProcessLIST_OVERVIEW_FMT(const std::string& params);
  virtual void ProcessLISTGROUP(const std::string& params);
  virtual void ProcessLIST(const std::string& params);
  virtual void ProcessNEWGROUPS(const std::string& params);
  virtual void ProcessNEWNEWS(const std::string& params);
  virtual void ProcessNEXT(const std::string& params);
  virtual void ProcessPOST(const std::string& params);
  virtual void ProcessQUIT(const std::string& params);
  virtual void ProcessSLAVE(const std::string& params);
  virtual void ProcessSTAT(const std::string& params);
  virtual void ProcessAUTHINFO_USER(const std::string& params);
  virtual void ProcessAUTHINFO_PASS(const std::string& params);
  virtual void ProcessMODE_READER(const std::string& params);
  virtual void ProcessXOVER(const std::string& params);
  virtual void ProcessDATE(const std::string& params);
  // HDR, XHDR and XPAT: one header of a range of articles.
  virtual void ProcessHDR(const std::string& params);
  virtual void ProcessXHDR(const std::string& params);
  virtual void ProcessXPAT(const std::string& params);
  // 382, then TLS; refused with 502 inside TLS or after a login.
  virtual void ProcessSTARTTLS(const std::string& params);
  // Forgets the selected group and article.
  void TlsStarted() override;

  // One XOVER line for an article number (nothing when it has none).
  void SendArticleHeader(int32_t number);
  // The data lines of XOVER first-last: by default SendArticleHeader for
  // every article from `first` up to the first one numbered above `last`.
  // A gateway with prepared lines sends them itself (SendStuffedDataLines).
  virtual void SendOverview(int32_t first, int32_t last);
  // LIST lines for the given groups.
  void SendNewsGroupsList(const std::vector<std::string>& groups);
  // Fills missing Lines: and Date: headers of the posted article.
  void CheckValidFields();
  void SaveArticle();

  // ---- output: replies and data lines (the base buffers and stuffs) -----
  void Reply(TNNTPReply code, const std::string& text);
  void SendDataLine(std::string_view line) { WriteDottedLine(line); }
  // Data lines already stuffed and CRLF-ended (prepared overview lines).
  void SendStuffedDataLines(std::string_view lines) { WriteStuffedLines(lines); }
  void EndData() { EndDotted(); }

  // ---- state shared with the gateway -------------------------------------
  void SetPostingAllowed(bool allowed) { posting_allowed_ = allowed; }
  void SetAuthenticated(bool value) { authenticated_ = value; }
  std::vector<std::string>& Newsgroups() { return newsgroups_; }
  const std::vector<std::string>& Newsgroups() const { return newsgroups_; }
  // Adds a group to the sorted, case-insensitively unique list; false when
  // it was there already.
  bool AddNewsgroup(const std::string& name);
  // Index of a group in the list (case-insensitive), or -1.
  int FindNewsgroup(const std::string& name) const;
  TNNTPArticle& Current() { return current_; }
  std::string& PostedArticle() { return posted_article_; }
  bool HasCurrentGroup() const { return !current_group_.empty(); }
  // Groups of the session that a comma list of patterns selects, "!"
  // patterns removing; sorted and without duplicates.
  std::vector<std::string> SelectGroups(const std::string& patterns) const;
  // Index of the first article whose number is >= number (count when none).
  int32_t IndexOfArticle(int32_t number);

 private:
  void FetchArticle(TArticlePart part, const std::string& params);
  bool LoadCurrentArticle();
  void SendArticlePart(TArticlePart part, const TNNTPArticle& article);
  void MoveCurrentArticle(int step);
  // LIST keywords other than ACTIVE and NEWSGROUPS.
  void SendActiveTimes(const std::vector<std::string>& groups);
  void SendCounts(const std::vector<std::string>& groups);
  // HDR, XHDR and XPAT: `patterns` empty for HDR and XHDR.
  enum class THeaderCommand { hcHDR, hcXHDR, hcXPAT };
  void SendHeaderLines(THeaderCommand command, const std::string& params);
  // Re-selects the group the client chose after an operation (LIST,
  // NEWNEWS) walked other groups.
  void RestoreActiveGroup();

  bool posting_allowed_ = true;
  bool authenticated_ = false;
  std::vector<std::string> newsgroups_;
  std::string current_group_;
  int32_t current_number_ = 0;
  TNNTPArticle current_;
  std::string posted_article_;
};

}  // namespace corvane
