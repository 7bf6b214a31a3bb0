#pragma once
// The twit list: address patterns of clients refused at connection time. It
// reads the main configuration file and keeps only the lines of its four keys
// (TWITIPADDR for every server, NNTPTWITIP / SMTPTWITIP / POP3TWITIP for one
// protocol). A pattern is a file mask over the address text: "*" any run of
// characters, "?" exactly one, "[...]" one of a set ("a-z" ranges, "!" first
// negates); letters compare without regard to case.
#include <string>
#include <vector>

#include "config/CustomCfg.h"

namespace corvane {

// True when `text` as a whole matches the file mask `mask`.
bool MatchesMask(const std::string& text, const std::string& mask);

class TTwitIpCfg : public TCustomCfg {
 public:
  TTwitIpCfg() = default;

  // Patterns as stored (untrimmed, line end included), in file order.
  const std::vector<std::string>& TwitIpAddr() const { return general_; }
  const std::vector<std::string>& NNTPTwitIp() const { return nntp_; }
  const std::vector<std::string>& SMTPTwitIp() const { return smtp_; }
  const std::vector<std::string>& POP3TwitIp() const { return pop3_; }

  // True when a trimmed, non-empty pattern of `list` matches `address`.
  // Not thread-safe together with Refresh: the server calls both under its lock.
  static bool ListMatches(const std::vector<std::string>& list, const std::string& address);

  void Clear() override;

 protected:
  void ImportCfgLine(char* line) override;

 private:
  std::vector<std::string> general_, nntp_, smtp_, pop3_;
};

}  // namespace corvane
