// Posting through the news session over a socketpair: the packet it leaves in
// PktDir, serials of one connection, SEEN-BY of point and node addresses,
// TryFoundTo over the JAM fixture base, and a post that fails half-way.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "TestSettings.h"
#include "TestTempDir.h"
#include "comp/kwFTN/PktReader.h"
#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"
#include "platform/Error.h"
#include "server/ClientSocket.h"

namespace corvane {
namespace {

// Area paths are built on this fixtures folder of message bases.
const std::string kBases = std::string(CORVANE_FIXTURES) + "/bases/";

// This subclass makes TryFoundTo callable and can make the fail_at-th DoSaveArticle call of the
// session throw.
class PostSession : public TkwBrelNNTPServerThread {
 public:
  using TkwBrelNNTPServerThread::TkwBrelNNTPServerThread;
  using TkwBrelNNTPServerThread::TryFoundTo;
  // Saving the n-th newsgroup of a post fails (0: never).
  int fail_at = 0;

 protected:
  // All three areas are in group 'A', which Node makes the default. fido.talk and fido.other share
  // the "talk" base with base types 2 and 0. TryFoundTo later finds authors through type 2 and 3
  // but not type 0.
  bool BuildNewsGroupList() override {
    auto add = [this](const std::string& name, const std::string& tag, const std::string& base, uint8_t type) {
      TNewsArea a;
      a.Tag = tag;
      a.Path = kBases + base;
      a.BaseType = type;
      a.Group = 'A';
      Areas()[name] = a;
      AddNewsgroup(name);
    };
    add("fido.talk", "TALK", "talk", 2);
    add("fido.jam", "JAMTALK", "jamtalk", 3);
    add("fido.other", "OTHER", "talk", 0);
    return true;
  }
  bool DoSaveArticle(const std::string& group, const std::string& article) override {
    // calls_ counts over the whole session, so with fail_at 2 the second newsgroup of the first
    // post throws an I/O error instead of returning false.
    if (fail_at != 0 && ++calls_ == fail_at) throw TCorvaneError("No space left on device", ErrorKind::kIOError);
    return TkwBrelNNTPServerThread::DoSaveArticle(group, article);
  }

 private:
  int calls_ = 0;
};

// Fields of one packed message read back from a packet: the AREA, MSGID and SEEN-BY kludge values
// and the to-name.
struct TMsg {
  std::string area, msgid, seen_by, to;
};

class NNTPPost : public ::testing::Test {
 protected:
  // The server's settings for the sessions made after it.
  TkwServer& Node(const std::string& address = "2:5020/9999") {
    test::EditSettings(server_, [&](TSettings& s, TServerSettings&) {
      s.News.DefaultGroups = "A";
      s.Node.Address = address;
      s.Node.PktOrigAddress = address;
      // Packets are written to the temp folder that Packets() lists. The post flag goes there too,
      // which is why Packets() skips .flg files.
      s.Node.PktDir = dir_.Path().string();
      s.Node.PostFlag = dir_.File("post.flg");
      s.News.NeedSeenBy = true;
    });
    return server_;
  }
  // The session gets one end of a socketpair and runs ClientExecute on its own thread. The test
  // writes all commands plus QUIT at once, then reads until end of file, which comes when the
  // session closes its end after QUIT.
  std::string Converse(PostSession& session, const std::string& input) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_.GetThread(session);
    session.AttachSocket(std::make_shared<TClientSocket>(fds[0], "127.0.0.1"));
    std::thread runner([&] { session.ClientExecute(); });
    std::string all = input + "QUIT\r\n";
    EXPECT_EQ(write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    runner.join();
    close(fds[1]);
    return out;
  }
  std::vector<std::string> Packets() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
      if (e.path().extension() != ".flg") names.push_back(e.path().string());
    // Names are sorted so packets come back in a fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<TMsg> Read(const std::string& path) {
    std::vector<TMsg> out;
    TPktReader r = TPktReader::FromFile(path);
    TPackedMsg m;
    while (r.Next(&m)) {
      TMsg x;
      x.to = m.ToName;
      for (const auto& k : SplitMsgText(m.Text).Kludges) {
        if (k.Name == "AREA:") x.area = k.Value;
        if (k.Name == "MSGID:") x.msgid = k.Value;
        if (k.Name == "SEEN-BY:") x.seen_by = k.Value;
      }
      out.push_back(x);
    }
    return out;
  }
  // A POST command whose article is headers, an empty line, "body" and the terminating dot line.
  static std::string Post(const std::string& groups, const std::string& extra = "") {
    return "POST\r\nFrom: a@example.org\r\nNewsgroups: " + groups + "\r\nSubject: s\r\n" + extra +
           "\r\nbody\r\n.\r\n";
  }
  test::TTempDir dir_;
  TkwCustomNNTPServer server_;
};

TEST_F(NNTPPost, TwoPostsOfOneConnectionGetDistinctSerials) {
  PostSession s(Node());
  std::string out = Converse(s, Post("fido.talk") + Post("fido.talk"));
  auto packets = Packets();
  ASSERT_EQ(packets.size(), 2u) << out;
  std::string a = Read(packets[0])[0].msgid, b = Read(packets[1])[0].msgid;
  EXPECT_NE(a, b);
  // The MSGID starts with the node address and one blank, 12 characters for "2:5020/9999 ".
  EXPECT_EQ(a.substr(0, 12), "2:5020/9999 ");
}

TEST_F(NNTPPost, SeenByIsTheNetAndNodeOfTheServerAddress) {
  for (const auto& [address, want] : std::vector<std::pair<std::string, std::string>>{
           {"2:5020/9999", "5020/9999"}, {"2:5020/9999.5", "5020/9999"}, {"21:1/100", "1/100"}}) {
    SCOPED_TRACE(address);
    // dir_ is shared by the loop's iterations, so packets of the previous address are removed
    // first.
    for (const auto& p : Packets()) std::filesystem::remove(p);
    PostSession s(Node(address));
    Converse(s, Post("fido.talk"));
    auto packets = Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(Read(packets[0])[0].seen_by, want);
  }
}

TEST_F(NNTPPost, AFailureInTheSecondNewsgroupWritesNothing) {
  PostSession s(Node());
  s.fail_at = 2;
  std::string out = Converse(s, Post("fido.talk,fido.jam") + "DATE\r\n");
  // The 441 reply carries the error text, and the 111 reply to DATE right after it shows the
  // session goes on after the failure.
  EXPECT_NE(out.find("441 Posting Failed. No space left on device\r\n111 "), std::string::npos) << out;
  // fido.talk had already been saved, yet no packet and no post flag remain: a post is written
  // whole or not at all.
  EXPECT_TRUE(Packets().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("post.flg")));
}

TEST_F(NNTPPost, TryFoundToFindsTheAuthorInSquishAndJam) {
  PostSession s(Node());
  // Only QUIT is sent, and that is enough to build the newsgroup list TryFoundTo needs.
  Converse(s, "");  // builds the newsgroup list
  EXPECT_EQ(s.TryFoundTo("TALK", "2:5020/1043 65e70a01"), "Sergey Sidorov");
  // The area tag matches in lower case too.
  EXPECT_EQ(s.TryFoundTo("talk", "2:5020/4441 1a2b3c4d"), "Anna Smirnova");
  EXPECT_EQ(s.TryFoundTo("JAMTALK", "2:5020/2048.3 66000a10"), "Dmitry Volkov");
  // Right serial, wrong address; unknown area; a base type that is not searched.
  EXPECT_EQ(s.TryFoundTo("TALK", "2:5020/1044 65e70a01"), "");
  EXPECT_EQ(s.TryFoundTo("NOSUCH", "2:5020/1043 65e70a01"), "");
  EXPECT_EQ(s.TryFoundTo("OTHER", "2:5020/1043 65e70a01"), "");
  // An MSGID of only an address, with no serial, finds nobody.
  EXPECT_EQ(s.TryFoundTo("TALK", "2:5020/1043"), "");
}

}  // namespace
}  // namespace corvane
