#pragma once
// Helpers of the protocol engine targets: a byte stream that plays the
// client from memory, and the checks of what an engine sends and logs.
// A session runs whole (greeting, commands, end of input) on the calling
// thread; no socket is involved.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzUtil.h"
#include "config/Settings.h"
#include "platform/ByteStream.h"
#include "server/kwServer.h"
#include "server/kwServerClientThread.h"

namespace corvane::fuzz {

// The client's bytes, given `chunk` at a time (so that lines and blocks
// arrive cut anywhere); what the session sends is appended to `output`.
// The end of the input ends the connection. Never waits.
class TMemoryStream : public TByteStream {
 public:
  TMemoryStream(std::string input, size_t chunk, std::string* output)
      : input_(std::move(input)), chunk_(chunk == 0 ? 1 : chunk), output_(output) {}
  size_t Receive(char* buf, size_t size) override {
    size_t n = std::min({size, chunk_, input_.size() - pos_});
    std::memcpy(buf, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool SendAll(const char* data, size_t size) override {
    output_->append(data, size);
    return true;
  }
  bool HasBufferedInput() const override { return true; }

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_;
  std::string* output_;
};

// Settings of a server for a run from memory: no idle time-out (the stream
// never waits), the log level given, then what `edit` changes.
template <class F>
void Configure(TkwServer& server, int log_level, F edit) {
  auto s = std::make_shared<TSettings>(server.Settings());
  TServerSettings& own = (*s).*server.Slot();
  own.IdleTimeout = 0;
  own.LogLevel = log_level;
  edit(*s);
  server.SetSettings(std::move(s));
}

// The lines of a session's output: every line ends with CR LF and holds no
// other CR, LF or NUL.
inline std::vector<std::string_view> ReplyLines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    const size_t end = out.find("\r\n");
    Require(end != std::string_view::npos, "output that does not end with CR LF");
    std::string_view line = out.substr(0, end);
    Require(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
            "a CR, LF or NUL inside a reply line", line);
    lines.push_back(line);
    out.remove_prefix(end + 2);
  }
  return lines;
}

// Status lines of the numbered protocols (NNTP, SMTP): three digits, the
// first 1 to 5, then the end or `separators` (a blank; SMTP also "-").
inline int StatusCode(std::string_view line, std::string_view separators = " ") {
  Require(line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
              line[2] >= '0' && line[2] <= '9',
          "a reply that does not begin with a status code");
  Require(line.size() == 3 || separators.find(line[3]) != std::string_view::npos, "a status code run into its text");
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// A data block from line `i` on: lines up to the "." line, which must come.
// Returns the index after it.
inline size_t SkipBlock(const std::vector<std::string_view>& lines, size_t i) {
  for (; i < lines.size(); ++i)
    if (lines[i] == ".") return i + 1;
  Require(false, "a data block without its terminating line");
  return i;
}

// A log line as the server hands it on: one line end, at its end, and no
// other control byte (client traffic is escaped); a CR may precede the
// line end, and the lines of a logged block follow as "\n\t" lines.
inline void CheckLogLine(const std::string& line) {
  Require(!line.empty() && line.back() == '\n', "a log line without its line end");
  const size_t end = line.size() >= 2 && line[line.size() - 2] == '\r' ? line.size() - 2 : line.size() - 1;
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // The lines of a logged block follow on indented lines.
    if (c == '\n' && i + 1 < end && line[i + 1] == '\t') {
      ++i;
      continue;
    }
    Require(c >= 0x20 && c != 0x7F, "a raw control byte in a log line", line);
  }
}

// An engine's session whose output to each command line is checked, once
// the command is handled, by the subclass's CheckReplies.
template <class TEngine>
class TCheckedSession : public TEngine {
 public:
  template <class TServer>
  TCheckedSession(TServer& server, const std::string* output) : TEngine(server), output_(output) {}

 protected:
  // `replies`: everything the session sent for `command`.
  virtual void CheckReplies(const std::string& command, std::string_view replies) = 0;
  void HandleRecivedCommand(const std::string& line) override {
    this->Flush();
    const size_t mark = output_->size();
    TEngine::HandleRecivedCommand(line);
    this->Flush();
    CheckReplies(line, std::string_view(*output_).substr(mark));
  }

 private:
  const std::string* output_;
};

// Runs one whole connection of `session` (greeting, commands, end of input)
// with the client's bytes given `chunk` at a time, every log line checked;
// returns the lines it sent. With CORVANE_FUZZ_SHOW set in the environment they are printed too
// (to see what a corpus file does).
inline std::vector<std::string_view> RunSession(TkwServer& server, TkwServerClientThread& session,
                                                std::string input, size_t chunk, std::string* output) {
  server.OnLogEvent = [](TkwServer&, const std::string& line) { CheckLogLine(line); };
  server.GetThread(session);
  session.AttachStream(std::make_unique<TMemoryStream>(std::move(input), chunk, output), "192.0.2.1");
  session.ClientExecute();
  if (std::getenv("CORVANE_FUZZ_SHOW") != nullptr) std::fwrite(output->data(), 1, output->size(), stderr);
  return ReplyLines(*output);
}


}  // namespace corvane::fuzz
