// corvane-tool mkbase: synthetic message bases for benchmarks and load tests.
//   --type jam|squish   an echo area of N messages at DIR/NAME (base name)
//   --writer base|direct  Squish only: post every message through TSquishBase
//                       (the default), or write the files in one pass (for
//                       very large bases: each post re-reads the whole index)
//   --type msg          a netmail folder DIR of N *.MSG files, of which
//                       --mine K go to --to-name at --to (the rest elsewhere)
// The same seed always gives the same bytes.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "JamWriter.h"
#include "OutFile.h"
#include "SquishWriter.h"
#include "SynthMessages.h"
#include "ToolCommand.h"
#include "comp/kwFTN/bases/SquishBase.h"
#include "platform/Coding.h"
#include "platform/Error.h"

namespace corvane::tool {
namespace {

struct TMkBaseArgs {
  std::string type;
  uint64_t count = 0;
  uint64_t seed = 1;
  std::string target;
  TSynthAddress to = TSynthAddress{2, 5020, 1042, 1};
  std::string toName = "Bench User";
  uint64_t mine = 100;
  std::string writer = "base";
};

uint64_t Number(const std::string& key, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-')
    throw TCorvaneError("mkbase: " + key + " needs a number, not '" + text + "'",
                        ErrorKind::kInvalidArgument);
  return v;
}

TMkBaseArgs Parse(const std::vector<std::string>& args) {
  TMkBaseArgs a;
  bool haveCount = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& k = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size())
        throw TCorvaneError("mkbase: " + k + " needs a value", ErrorKind::kInvalidArgument);
      return args[++i];
    };
    if (k == "--type") a.type = value();
    else if (k == "--count") a.count = Number(k, value()), haveCount = true;
    else if (k == "--seed") a.seed = Number(k, value());
    else if (k == "--to") a.to = TSynthAddress::Parse(value());
    else if (k == "--to-name") a.toName = value();
    else if (k == "--mine") a.mine = Number(k, value());
    else if (k == "--writer") a.writer = value();
    else if (!k.empty() && k[0] == '-')
      throw TCorvaneError("mkbase: unknown option " + k, ErrorKind::kInvalidArgument);
    else if (a.target.empty()) a.target = k;
    else throw TCorvaneError("mkbase: more than one target", ErrorKind::kInvalidArgument);
  }
  if (a.type != "jam" && a.type != "squish" && a.type != "msg")
    throw TCorvaneError("mkbase: --type must be squish, jam or msg", ErrorKind::kInvalidArgument);
  if (a.writer != "base" && a.writer != "direct")
    throw TCorvaneError("mkbase: --writer must be base or direct", ErrorKind::kInvalidArgument);
  if (!haveCount || a.target.empty())
    throw TCorvaneError("mkbase: --count and a target are required", ErrorKind::kInvalidArgument);
  if (a.count > 0xFFFFFFF0ull)
    throw TCorvaneError("mkbase: --count too large", ErrorKind::kInvalidArgument);
  return a;
}

void MakeParent(const std::string& target) {
  std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
}

void PostSquish(TSquishBase& base, const TSynthMessage& m) {
  auto stamp = [&](const char* time, const char* date, int64_t seconds) {
    TStamp st = StampFromUnix(seconds);
    base.SetFieldAsInteger(time, st.time);
    base.SetFieldAsInteger(date, st.date);
  };
  base.Insert();
  base.SetFieldAsInteger("Attr", m.attr);
  base.SetFieldAsString("From", m.from);
  base.SetFieldAsString("To", m.to);
  base.SetFieldAsString("Subj", m.subject);
  base.SetFieldAsInteger("OrigZone", m.orig.zone);
  base.SetFieldAsInteger("OrigNet", m.orig.net);
  base.SetFieldAsInteger("OrigNode", m.orig.node);
  base.SetFieldAsInteger("OrigPoint", m.orig.point);
  base.SetFieldAsInteger("DestZone", m.dest.zone);
  base.SetFieldAsInteger("DestNet", m.dest.net);
  base.SetFieldAsInteger("DestNode", m.dest.node);
  base.SetFieldAsInteger("DestPoint", m.dest.point);
  stamp("TimeWritten", "DateWritten", m.written);
  stamp("TimeArrived", "DateArrived", m.arrived);
  base.SetFieldAsInteger("ReplyTo", m.replyTo);
  base.SetFieldAsString("FTSC_date", m.FtsDate());
  base.SetFieldAsString("Kludges", m.ControlText());
  base.SetFieldAsString("Text", m.StoredText());
  base.Post();
}

void MakeSquish(const TMkBaseArgs& a) {
  MakeParent(a.target);
  TSynthMessageSource source(a.seed);
  if (a.writer == "direct") {
    TSquishWriter w(a.target);
    for (uint64_t i = 0; i < a.count; ++i) w.Append(source.NextEcho());
    w.Close();
    return;
  }
  for (const char* ext : {".sqd", ".sqi"}) std::filesystem::remove(a.target + ext);
  TSquishBase base;
  base.SetCreateMissing(true);  // the tool makes the base it fills
  base.SetPath(a.target);
  // The generated text is already in the base's code page: store it as is.
  base.OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};
  base.Open();
  for (uint64_t i = 0; i < a.count; ++i) PostSquish(base, source.NextEcho());
  base.Close();
}

void MakeJam(const TMkBaseArgs& a) {
  MakeParent(a.target);
  TSynthMessageSource source(a.seed);
  TJamWriter w(a.target, 1672531200);
  for (uint64_t i = 0; i < a.count; ++i) w.Append(source.NextEcho());
  w.Close();
}

// The 190-byte stored-message header followed by the text and a NUL.
std::string MsgFile(const TSynthMessage& m) {
  std::string s;
  PutFixedText(&s, m.from.substr(0, 35), 36);
  PutFixedText(&s, m.to.substr(0, 35), 36);
  PutFixedText(&s, m.subject.substr(0, 71), 72);
  PutFixedText(&s, m.FtsDate(), 20);
  PutFixed16(&s, 0);  // times read
  PutFixed16(&s, m.dest.node);
  PutFixed16(&s, m.orig.node);
  PutFixed16(&s, 0);  // cost
  PutFixed16(&s, m.orig.net);
  PutFixed16(&s, m.dest.net);
  PutFixed16(&s, m.dest.zone);
  PutFixed16(&s, m.orig.zone);
  PutFixed16(&s, m.dest.point);
  PutFixed16(&s, m.orig.point);
  PutFixed16(&s, 0);  // reply to
  PutFixed16(&s, static_cast<uint16_t>(m.attr));
  PutFixed16(&s, 0);  // next reply
  for (const auto& [name, value] : m.kludges) s += '\x01' + name + ' ' + value + '\r';
  s += m.StoredText();
  s.push_back('\0');
  return s;
}

void MakeMsgFolder(const TMkBaseArgs& a) {
  std::filesystem::create_directories(a.target);
  TSynthMessageSource source(a.seed);
  // The owner's messages are spread evenly over the folder; the others go to
  // other points of the same node and to other nodes.
  uint64_t every = a.mine == 0 ? 0 : std::max<uint64_t>(1, a.count / a.mine);
  uint64_t given = 0;
  for (uint64_t i = 0; i < a.count; ++i) {
    TSynthMessage m;
    if (every != 0 && given < a.mine && i % every == every - 1) {
      m = source.NextNetmail(a.to, a.toName);
      ++given;
    } else {
      TSynthAddress other = a.to;
      if (i % 2 == 0) other.point = static_cast<uint16_t>(a.to.point + 1 + i % 50);
      else other.node = static_cast<uint16_t>(a.to.node + 1 + i % 300);
      m = source.NextNetmail(other, "Somebody Else");
    }
    TOutFile f(a.target + "/" + std::to_string(i + 1) + ".msg");
    f.Write(MsgFile(m));
    f.Close();
  }
}

int RunMkBase(const std::vector<std::string>& args) {
  TMkBaseArgs a = Parse(args);
  if (a.type == "jam") MakeJam(a);
  else if (a.type == "msg") MakeMsgFolder(a);
  else MakeSquish(a);
  return 0;
}

const TToolCommand kMkBase(
    "mkbase",
    "mkbase --type squish|jam|msg --count N [--seed S] [--writer base|direct] "
    "[--to ADDR --to-name NAME --mine K] DIR/NAME",
    RunMkBase);

}  // namespace
}  // namespace corvane::tool
