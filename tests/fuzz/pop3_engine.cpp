// The POP3 engine driven from memory: any client bytes against a mail drop
// held in memory. Every command gets one "+OK" or "-ERR" line, followed by a
// dot-terminated block exactly where the protocol has one; every output line
// ends with CR LF; every log line is one line without raw control bytes;
// only QUIT deletes, and only messages that exist.
#include <cctype>

#include "EngineRun.h"
#include "platform/Error.h"
#include "server/kwCustomPOP3Server.h"

namespace corvane {
namespace {

const std::vector<std::pair<std::string, std::string>>& Messages() {
  static const std::vector<std::pair<std::string, std::string>> kMessages = {
      {"1.msg", "From: a\r\nSubject: one\r\n\r\nfirst body\r\n"},
      {"2.msg", "Subject: dots\r\n\r\n.hidden\r\n.\r\n..\r\nlast"},
      {"3.msg", "Subject: bare ends\r\n\r\na\rb\nc"},
  };
  return kMessages;
}

class TFuzzPop3Session : public fuzz::TCheckedSession<TkwCustomPOP3ServerThread> {
 public:
  TFuzzPop3Session(TkwCustomPOP3Server& server, const std::string* output) : TCheckedSession(server, output) {}

 protected:
  bool CheckUser(const std::string& name) override { return name != "NOBODY"; }
  bool CheckPassword(const std::string& password) override { return password == "secret"; }
  bool LockMailDrop() override {
    if (!TkwCustomPOP3ServerThread::LockMailDrop()) return false;
    for (size_t i = 0; i < Messages().size(); ++i)
      AddMailDropItem(static_cast<int32_t>(10 + i), static_cast<int32_t>(Messages()[i].second.size()),
                      Messages()[i].first);
    // The fourth message cannot be rendered: it is listed, RETR refuses it.
    AddMailDropItem(99, 10, "broken.msg");
    return true;
  }
  void DeleteMsg(const std::string& uid) override {
    fuzz::Require(State() == TPop3State::Transaction, "a deletion without the mail drop's lock");
    bool known = uid == "broken.msg";
    for (const auto& m : Messages()) known = known || m.first == uid;
    fuzz::Require(known, "a deletion of a message that is not there");
  }
  std::string RetriveMsg(int number) override {
    if (number == 99) throw TCorvaneError("Unable to read the message", ErrorKind::kCorruption);
    const size_t i = static_cast<size_t>(number - 10);
    return i < Messages().size() ? Messages()[i].second : std::string();
  }

 private:
  // The engine's own reading of a command line: the command is the first
  // table name the upper-cased line begins with; the argument is what
  // follows the first blank, trimmed.
  void CheckReplies(const std::string& line, std::string_view out) override {
    std::string upper;
    for (char c : line) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string arg;
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) {
      arg = line.substr(blank + 1);
      while (!arg.empty() && static_cast<unsigned char>(arg.back()) <= ' ') arg.pop_back();
      while (!arg.empty() && static_cast<unsigned char>(arg.front()) <= ' ') arg.erase(0, 1);
    }
    auto is = [&](const char* name) { return upper.rfind(name, 0) == 0; };
    const std::vector<std::string_view> lines = fuzz::ReplyLines(out);
    if (lines.empty()) return;
    const std::string_view status = lines[0];
    const bool ok = status == "+OK" || status.rfind("+OK ", 0) == 0;
    fuzz::Require(ok || status == "-ERR" || status.rfind("-ERR ", 0) == 0, "a reply that is neither +OK nor -ERR");
    size_t i = 1;
    if (ok && (is("RETR") || is("TOP") || is("CAPA") || ((is("LIST") || is("UIDL") || is("AUTH")) && arg.empty())))
      i = fuzz::SkipBlock(lines, i);
    fuzz::Require(i == lines.size(), "more than one reply to a command");
  }
};

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  TkwCustomPOP3Server server;
  fuzz::Configure(server, (data[0] & 0x40) != 0 ? 4 : 2, [](TSettings&) {});
  std::string output;
  std::vector<std::string_view> lines;
  {
    TFuzzPop3Session session(server, &output);
    lines = fuzz::RunSession(server, session, fuzz::Bytes(data + 1, size - 1), 1 + (data[0] & 0x3F) * 7, &output);
  }
  fuzz::Require(server.LockTable().Count() == 0, "a mail drop lock outlives its session");
  fuzz::Require(!lines.empty() && lines[0].rfind("+OK ", 0) == 0, "no greeting");
  return 0;
}
