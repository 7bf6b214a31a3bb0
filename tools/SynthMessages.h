#pragma once
// Synthetic FTN messages for benchmarks and load tests: echomail with the
// shape of a busy Russian echo (code page 866 bodies of 1-3 KB, MSGID/REPLY/PID
// kludges, quoting, threads, tear and origin lines, SEEN-BY and PATH) and
// netmail for a *.MSG folder. The stream depends only on the seed: the same
// seed gives byte-identical messages on every machine (own PRNG, no
// std::distribution, whose output differs between standard libraries).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::tool {

struct TSynthAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;

  std::string Text() const;   // 2:5020/1042.7, ".0" left out
  std::string TwoD() const;   // 5020/1042 (SEEN-BY and PATH form)
  static TSynthAddress Parse(const std::string& text);  // z:n/f[.p]; throws on junk
};

struct TSynthMessage {
  std::string from;     // at most 35 bytes, code page 866
  std::string to;       // at most 35 bytes
  std::string subject;  // at most 71 bytes
  TSynthAddress orig;
  TSynthAddress dest;
  int64_t written = 0;  // seconds since 1970, the node's local clock
  int64_t arrived = 0;
  uint32_t attr = 0;
  std::string msgid;  // MSGID value ("2:5020/1042.7 4f3a2b1c")
  std::string reply;  // REPLY value, empty when the message starts a thread
  uint32_t replyTo = 0;  // 1-based number of the message answered, 0 for none
  // Leading kludges in order, as name and value; names carry their colon where
  // FTN usage has one ("MSGID:", "PID:" but "INTL", "TOPT").
  std::vector<std::pair<std::string, std::string>> kludges;
  std::string text;  // body with tear and origin lines, every line ended by CR
  std::vector<std::string> seenBy;  // SEEN-BY values (echomail)
  std::vector<std::string> path;    // PATH values (echomail)
  std::vector<std::string> via;     // Via values (netmail)

  // "dd Mon yy  hh:mm:ss" of `written`.
  std::string FtsDate() const;
  // The control text of a Squish frame: every kludge as ^A name ' ' value.
  std::string ControlText() const;
  // Body as stored in a Squish frame or *.MSG: text, then SEEN-BY and ^APATH
  // (echomail) or ^AVia (netmail) lines.
  std::string StoredText() const;
};

class TSynthRandom {
 public:
  explicit TSynthRandom(uint64_t seed) : state_(seed) {}
  uint64_t Next();                 // splitmix64
  uint32_t Below(uint32_t n);      // 0..n-1; n > 0
  bool Chance(uint32_t percent) { return Below(100) < percent; }

 private:
  uint64_t state_;
};

class TSynthMessageSource {
 public:
  explicit TSynthMessageSource(uint64_t seed);

  // The next echomail message of the area; messages are numbered from 1.
  TSynthMessage NextEcho();
  // A netmail to `to` at `dest` (the mail drop's owner or anyone else).
  TSynthMessage NextNetmail(const TSynthAddress& dest, const std::string& to);

 private:
  struct TThreadRoot {
    uint32_t number;
    std::string msgid;
    std::string from;
    TSynthAddress addr;
    std::string subject;  // without "Re: "
  };
  std::string Sentence(size_t minWords);
  std::string Subject();
  std::string Body(const TThreadRoot* parent, const std::string& to, size_t target,
                   const TSynthAddress& orig, const std::string& from, bool echo);
  int PersonIndex();
  std::string NewMsgId(const TSynthAddress& a);

  TSynthRandom rnd_;
  uint32_t number_ = 0;
  uint32_t serial_;
  int64_t clock_;
  std::vector<TThreadRoot> recent_;  // ring of recent messages that replies pick from
  size_t recentNext_ = 0;
};

}  // namespace corvane::tool
