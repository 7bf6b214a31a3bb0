// The NNTP engine driven from memory: any client bytes against groups held
// in memory. Every reply is a status line, followed by a dot-terminated
// block exactly where the protocol has one; every output line ends with
// CR LF; every log line is one line without raw control bytes.
#include <algorithm>
#include <cctype>
#include <map>

#include "EngineRun.h"
#include "server/kwCustomNNTPServer.h"

namespace corvane {
namespace {

// One article of a group held in memory: its number in the group, and the subject and body served
// for it.
struct TFakeArticle {
  int32_t number;
  std::string subject;
  std::string body;
};

// Serves the engine's group and article hooks from groups_ instead of a message base; CheckReplies
// then checks the replies to each command line.
class TFuzzNntpSession : public fuzz::TCheckedSession<TkwCustomNNTPServerThread> {
 public:
  TFuzzNntpSession(TkwServer& server, const std::string* output) : TCheckedSession(server, output) {
    // Numbers 1, 2, 3 and 7 leave a gap, so an article's index and number differ. Bodies hold dot
    // lines, bare CR and LF, and nothing at all, and one subject carries CR LF and a second header
    // line.
    groups_["alt.test"] = {{1, "first", "one\r\n"},
                           {2, "dots", ".\r\n..two\r\n.\r\n"},
                           {3, "cr only\r\nControl: x", "a\rb\nc\r\n"},
                           {7, "", ""}};
    groups_["alt.empty"] = {};
    groups_["comp.lang"] = {{5, "c", "c\r\n"}};
    for (const auto& g : groups_) AddNewsgroup(g.first);
  }

 protected:
  // Group keys are lower case, so the name is lowered first: "ALT.Test" finds alt.test. An unknown
  // name clears active_, after which the other hooks find nothing.
  bool SetActiveGroup(const std::string& name) override {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = groups_.find(key);
    active_ = it == groups_.end() ? nullptr : &it->second;
    return active_ != nullptr;
  }
  // The index is a position in the group, not an article number: in alt.test, index 3 gives 7. An
  // index out of range, or no chosen group, gives 0.
  int32_t GetArticleNom(int32_t index) override {
    if (active_ == nullptr || index < 0 || index >= static_cast<int32_t>(active_->size())) return 0;
    return (*active_)[static_cast<size_t>(index)].number;
  }
  int32_t GetArticlesCount() override { return active_ ? static_cast<int32_t>(active_->size()) : 0; }
  bool PrepareHeader(TArticleHeader& h) override {
    const TFakeArticle* a = Find(h.Number);
    if (a == nullptr) return false;
    h.Subject = a->subject;
    h.From = "a@b";
    h.Date = "d";
    h.MessageId = Id(a->number);
    h.Bytes = static_cast<int32_t>(a->body.size());
    h.Lines = 1;
    return true;
  }
  // A number missing from the chosen group is left to the engine's own retrieval.
  bool RetriveArticle(int32_t number) override {
    if (const TFakeArticle* a = Find(number)) {
      Load(*a);
      return true;
    }
    return TkwCustomNNTPServerThread::RetriveArticle(number);
  }
  // Ids have the form "<n@fake>" and are matched only within the chosen group, so "<2@fake>" finds
  // "dots" only while alt.test is chosen.
  bool RetriveArticle(const std::string& id) override {
    if (active_ != nullptr)
      for (const auto& a : *active_)
        if (Id(a.number) == id) {
          Load(a);
          return true;
        }
    return TkwCustomNNTPServerThread::RetriveArticle(id);
  }
  bool ReadArticleHeaders(int32_t number, std::string* headers) override {
    const TFakeArticle* a = Find(number);
    if (a == nullptr) return false;
    *headers = "Subject: " + a->subject + "\r\nX-Folded: one\r\n\ttwo\r\n";
    return true;
  }
  int BeginSaveArticles(const std::vector<std::string>& groups) override {
    Require(groups.size() <= kMaxPostNewsgroups, "a post to more groups than allowed");
    return 0;
  }
  bool DoSaveArticle(const std::string&, const std::string& article) override {
    // An article up to 4096 bytes past kMaxArticleSize passes this check. The post is accepted
    // only if it contains "Subject:".
    Require(article.size() <= kMaxArticleSize + 4096, "a posted article over the limit");
    return article.find("Subject:") != std::string::npos;
  }
  void SendNewsListDesc(const std::vector<std::string>& groups) override {
    for (const auto& g : groups) SendDataLine(g + " About " + g);
  }

 private:
  static void Require(bool ok, const char* what) { fuzz::Require(ok, what); }
  static std::string Id(int32_t n) { return "<" + std::to_string(n) + "@fake>"; }
  const TFakeArticle* Find(int32_t number) const {
    if (active_ != nullptr)
      for (const auto& a : *active_)
        if (a.number == number) return &a;
    return nullptr;
  }
  void Load(const TFakeArticle& a) {
    Current().Number = a.number;
    Current().MessageId = Id(a.number);
    Current().Headers = "Subject: " + a.subject + "\r\n";
    Current().Body = a.body;
  }
  // The replies to one command line: status lines, each followed by its
  // block where the code announces one (211 only for LISTGROUP).
  void CheckReplies(const std::string& command, std::string_view out) override {
    // Leading bytes up to and including blank are skipped, and the verb is upper-cased up to the
    // next such byte: "  listgroup x" gives "LISTGROUP".
    std::string verb;
    for (char c : command) {
      if (static_cast<unsigned char>(c) <= ' ') {
        if (verb.empty()) continue;
        break;
      }
      verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const bool listgroup = verb.rfind("LISTGROUP", 0) == 0;
    const std::vector<std::string_view> lines = fuzz::ReplyLines(out);
    // Each status line is read, and the lines of its block are skipped where its code has one. A
    // 211 reply has a block only after LISTGROUP.
    for (size_t i = 0; i < lines.size();) {
      const int code = fuzz::StatusCode(lines[i++]);
      static const int kBlocks[] = {100, 101, 215, 220, 221, 222, 224, 225, 230, 231};
      if (std::find(std::begin(kBlocks), std::end(kBlocks), code) != std::end(kBlocks) ||
          (code == 211 && listgroup))
        i = fuzz::SkipBlock(lines, i);
    }
  }

  std::map<std::string, std::vector<TFakeArticle>> groups_;
  // Points into groups_ and is null until a known group is chosen.
  std::vector<TFakeArticle>* active_ = nullptr;
};

}  // namespace
}  // namespace corvane

// In the first byte, bit 0x40 picks 4 or 2 for Configure, and the low six bits n give 1 + n*7 for
// RunSession: 0x05 gives 36. The rest of the input is the client's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  TkwCustomNNTPServer server;
  fuzz::Configure(server, (data[0] & 0x40) != 0 ? 4 : 2, [](TSettings&) {});
  std::string output;
  TFuzzNntpSession session(server, &output);
  const std::vector<std::string_view> lines =
      fuzz::RunSession(server, session, fuzz::Bytes(data + 1, size - 1), 1 + (data[0] & 0x3F) * 7, &output);
  // The first reply line, the greeting, must have a 2xx code.
  fuzz::Require(!lines.empty() && fuzz::StatusCode(lines[0]) / 100 == 2, "no greeting");
  return 0;
}
