#pragma once
// The news session of the gateway: the NNTP engine's operations over the
// node's echo areas. Each session reads the users and area files itself,
// builds its own newsgroup list, opens the selected group's Squish or JAM
// base and renders messages as articles.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/FTNPKT.h"
#include "comp/kwFTN/UsersCfg.h"
#include "comp/kwFTN/bases/FTNDataSet.h"
#include "comp/kwFTNPlus/kwBrelNNTPArticle.h"
#include "comp/kwFTNPlus/kwBrelNNTPBaseCache.h"
#include "comp/kwFTNPlus/kwBrelNNTPGroups.h"
#include "config/Settings.h"
#include "server/kwCustomNNTPServer.h"
#include "text/Recode.h"

namespace corvane {

// One echo area as a newsgroup of this session.
struct TNewsArea {
  std::string Tag;
  std::string Path;
  std::string Description;
  uint8_t BaseType = 0;  // 2 Squish, 3 JAM, other values open as Squish
  char Group = 0;        // group letter, 0 = none
};

class TkwBrelNNTPServerThread : public TkwCustomNNTPServerThread {
 public:
  // The session runs on the server's settings snapshot of now (Node and
  // News); `base_cache` holds the bases shared with the server's other
  // sessions (none: the session keeps its own).
  explicit TkwBrelNNTPServerThread(TkwServer& server, std::shared_ptr<TNewsBaseCache> base_cache = nullptr);
  ~TkwBrelNNTPServerThread() override;

  const TSettings& Settings() const { return *settings_; }
  // Who the client is: the server's identity until AUTHINFO succeeds.
  const TUserInfo& CurrentUser() const { return current_user_; }
  TTranslitMode Translit() const { return translit_; }
  bool AuthAccepted() const { return auth_accepted_; }

 protected:
  void Prepare() override;
  void UnPrepare() override;

  bool SetActiveGroup(const std::string& name) override;
  bool PrepareHeader(TArticleHeader& header) override;
  int32_t GetArticleNom(int32_t index) override;
  int32_t GetArticlesCount() override;
  bool RetriveArticle(int32_t number) override;
  bool RetriveArticle(const std::string& message_id) override;
  void SendNewsListDesc(const std::vector<std::string>& groups) override;
  void SendNewNewsList(const std::vector<std::string>& groups, const TNNTPDateTime& since) override;
  void SendOverview(int32_t first, int32_t last) override;
  void ForEachOverviewLine(int32_t first, int32_t last,
                           const std::function<void(int32_t number, std::string_view line)>& f) override;
  bool ReadArticleHeaders(int32_t number, std::string* headers) override;
  // The birth time of the area's base files where the file system keeps it.
  int64_t GroupCreated(const std::string& name) override;

  // Posting (kwBrelNNTPPost.cpp): one echomail message per newsgroup, all
  // in one outbound packet, then the flag file.
  int BeginSaveArticles(const std::vector<std::string>& groups) override;
  bool DoSaveArticle(const std::string& group, const std::string& article) override;
  void EndSaveArticles() override;
  void CancelSaveArticles() override;
  // Name of the author of the message `reply_msgid` ("addr serial") in the
  // area `area_tag`; empty when not found.
  virtual std::string TryFoundTo(const std::string& area_tag, const std::string& reply_msgid);

  void ProcessQUIT(const std::string& params) override;
  void ProcessAUTHINFO_USER(const std::string& params) override;
  void ProcessAUTHINFO_PASS(const std::string& params) override;

  // Fills the newsgroup list from the area file; false without areas.
  virtual bool BuildNewsGroupList();
  // Checks name and password against the users file; on success copies the
  // user's groups, address and charset.
  virtual bool ValidateUser(TUserInfo& user);
  // The text answer of the IsUserValid script hook ("" = no answer).
  virtual std::string RunUserValidHook();
  // Reads the article with this number, or at this 0-based index;
  // false when there is none or it cannot be read.
  bool ReadArticle(int32_t number, TFTNArticleSource* source);
  bool ReadArticleAt(int index, TFTNArticleSource* source);
  // Renders a message into the current article.
  void RetriveCurrentArticle(const TFTNArticleSource& source);

  void SetTranslit(TTranslitMode mode) { translit_ = mode; }
  // Areas of the newsgroup list by lower-cased newsgroup name.
  std::unordered_map<std::string, TNewsArea>& Areas() { return areas_; }
  TSharedNewsBase* MessageBase() const { return message_base_.get(); }
  TAreaMasquerade& Masquerade() { return masquerade_; }

 private:
  const TNewsArea* AreaOf(const std::string& newsgroup) const;
  TBrelArticleRenderer Renderer() const;
  TOverviewStyle OverviewStyle() const;
  void OpenBase(const TNewsArea& area);
  void CloseBase();
  // Takes the newest view of the current group's base when its files changed
  // since the session's view was taken; true when it did. A message the old
  // view cannot read is looked for again in the new one, once.
  bool RefreshChangedBase();
  // One read of an article by number; *error says why it failed, when it did.
  bool ReadArticleOnce(int32_t number, TFTNArticleSource* source, std::string* error);
  bool ReadArticleAtOnce(int index, TFTNArticleSource* source);
  // Sends the overview lines of [first, last] from the current view. With
  // stop_at_stale it stops at a line missing from a view whose base changed
  // since and gives false, *resume_at the first number not sent.
  bool SendOverviewOnce(int32_t first, int32_t last, int32_t* resume_at, bool stop_at_stale);

  const TSettingsSnapshot settings_;
  const TNodeSettings& node_;
  const TNewsSettings& news_;
  const TCommonAddress ftn_address_;  // node_.Address
  const char name_delimiter_;         // node_.NameDelimiter, "." for none
  std::shared_ptr<TNewsBaseCache> base_cache_;
  TAreaMasquerade masquerade_;
  std::unordered_map<std::string, TNewsArea> areas_;
  std::shared_ptr<TSharedNewsBase> message_base_;
  std::string active_group_;  // the group the base belongs to
  TNewsArea active_area_;     // and its area
  TUserInfo current_user_;
  TTranslitMode translit_ = tmKoi;
  bool auth_accepted_ = false;
  // Upper-cased name of the last successful login; empty while the session
  // is anonymous or its last login failed. The masquerade file's posting
  // lists are checked against it, never against a name merely typed.
  std::string login_upper_name_;
  // The packet of the post in progress and the MSGID serial all its
  // messages share.
  std::unique_ptr<TFTNPKT> post_packet_;
  std::optional<uint32_t> post_serial_;
  struct TReaders;
  std::unique_ptr<TReaders> readers_;
};

}  // namespace corvane
