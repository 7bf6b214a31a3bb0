// The SMTP engine driven from memory: any client bytes against a gateway
// that keeps nothing. Every output line is a status line (a "ddd-" line is
// followed by more of the same code) ending with CR LF; every log line is
// one line without raw control bytes; no text over the size limit is ever
// handed to the gateway.
#include "EngineRun.h"
#include "server/kwCustomSMTPServer.h"

namespace corvane {
namespace {

class TFuzzSmtpSession : public fuzz::TCheckedSession<TkwCustomSMTPServerThread> {
 public:
  TFuzzSmtpSession(TkwCustomSMTPServer& server, const std::string* output) : TCheckedSession(server, output) {}

 protected:
  bool CheckLogin(const std::string& user, const std::string& password) override {
    return user == "user" && password == "secret";
  }
  bool SaveMsg(std::string text) override {
    const int64_t max = SmtpServer().Settings().Mail.MaxMessageSize;
    fuzz::Require(max >= 0 && text.size() <= static_cast<uint64_t>(max),
                  "a message over the size limit reaches the gateway");
    if (text.find("invalid") != std::string::npos)
      throw TCorvaneError("Invalid Message header!", ErrorKind::kInvalidArgument);
    if (text.find("fail") != std::string::npos) throw TCorvaneError("Unable create .PKT file", ErrorKind::kIOError);
    return true;
  }
  void ClearRecipientsList() override {}
  bool AddRecipient(const std::string& arg) override { return arg.find("bad") == std::string::npos; }

 private:
  void CheckReplies(const std::string&, std::string_view out) override {
    const std::vector<std::string_view> lines = fuzz::ReplyLines(out);
    for (size_t i = 0; i < lines.size(); ++i) {
      const int code = fuzz::StatusCode(lines[i], " -");
      if (lines[i].size() > 3 && lines[i][3] == '-')
        fuzz::Require(i + 1 < lines.size() && fuzz::StatusCode(lines[i + 1], " -") == code,
                      "a continued reply that does not continue");
    }
  }
};

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  TkwCustomSMTPServer server;
  fuzz::Configure(server, (data[0] & 0x40) != 0 ? 4 : 2, [&](TSettings& s) {
    s.Mail.AuthRequired = (data[0] & 0x80) != 0;
    s.Mail.MaxMessageSize = (data[0] & 0x01) != 0 ? 64 : 64 * 1024;
  });
  std::string output;
  TFuzzSmtpSession session(server, &output);
  const std::vector<std::string_view> lines = fuzz::RunSession(
      server, session, fuzz::Bytes(data + 1, size - 1), 1 + ((data[0] >> 1) & 0x1F) * 11, &output);
  fuzz::Require(!lines.empty() && fuzz::StatusCode(lines[0], " -") == 220, "no greeting");
  return 0;
}
