// The bases the news sessions share: overview lines and Message-ID lookups
// built once per base must equal what reading every message whole gives, and
// a base that the tosser appended to, packed or rewrote is opened anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "BaseTestUtil.h"
#include "comp/kwFTN/bases/SquishBase.h"
#include "comp/kwFTNPlus/kwBrelNNTPBaseCache.h"
#include "server/kwServerClientThread.h"

namespace corvane {
namespace {

using testing::CopyBase;
using testing::TTempDir;

struct TStyleCase {
  TTranslitMode mode;
  THeadersTypeCode headers;
};
const TStyleCase kStyles[] = {{tmKoi, htcQuotedPrintable}, {tmAnsi, htcQuotedPrintable}, {tmNone, htcPlain}};

TOverviewStyle StyleOf(const TStyleCase& c) {
  TOverviewStyle s;
  s.mode = c.mode;
  s.headers_code = static_cast<int>(c.headers);
  return s;
}

TBrelArticleRenderer RendererOf(const TStyleCase& c) {
  const std::string charset(CharsetOfTranslit(c.mode));
  const THeadersTypeCode headers = c.headers;
  return TBrelArticleRenderer("news.test", '.', c.mode, [headers, charset](const std::string& s) {
    return headers == htcQuotedPrintable ? TkwServerClientThread::EncodeQWords(s, charset) : s;
  });
}

// The overview lines as the per-article path makes them: find the article
// by its number, read it whole, render it.
std::vector<std::string> LinesReadWhole(TBaseType type, const std::string& path, const TStyleCase& style) {
  auto base = CreateBase(type);
  testing::NoRecoding(*base);
  base->SetPath(path);
  base->Open();
  TBrelArticleRenderer renderer = RendererOf(style);
  std::vector<std::string> lines;
  for (int i = 0; i < base->RecordCount(); ++i) {
    uint32_t n = base->GetMsgNo(i);
    if (n == 0 || !base->FindByMsgNom(n) || !base->RecordError().empty()) {
      lines.emplace_back();
      continue;
    }
    TArticleHeader h;
    h.Number = static_cast<int32_t>(n);
    renderer.FillOverview(ArticleSourceOf(*base, style.mode), &h);
    lines.push_back(nntp::FormatOverviewLine(h) + "\r\n");
  }
  return lines;
}

std::vector<std::string> CachedLines(TSharedNewsBase& base, const TStyleCase& style) {
  std::vector<std::string> lines;
  TBrelArticleRenderer renderer = RendererOf(style);
  for (int i = 0; i < base.Count(); ++i) {
    auto chunk = base.OverviewChunk(StyleOf(style), i, renderer);
    int k = i - chunk->first;
    lines.emplace_back(chunk->Lines(k, k + 1));
  }
  return lines;
}

// The Message-ID field of an overview line.
std::string IdOf(const std::string& line) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) at = line.find('\t', at) + 1;
  return line.substr(at, line.find('\t', at) - at);
}

struct TMsg {
  std::string from, subj, kludges, text;
};

void Append(const std::string& path, const std::vector<TMsg>& msgs) {
  TSquishBase set;
  testing::NoRecoding(set);
  set.SetPath(path);
  set.Open();
  for (const TMsg& m : msgs) {
    set.Insert();
    set.SetFieldAsString("From", m.from);
    set.SetFieldAsString("To", "All");
    set.SetFieldAsString("Subj", m.subj);
    set.SetFieldAsString("Kludges", m.kludges);
    set.SetFieldAsString("Text", m.text);
    TStamp s = StampFromUnix(1711965600);
    set.SetFieldAsInteger("TimeWritten", s.time);
    set.SetFieldAsInteger("DateWritten", s.date);
    set.SetFieldAsString("FTSC_date", FtscDateText(1711965600));
    set.Post();
  }
}

// Messages that take the other roads through the overview: no MSGID or one
// without a serial (identifier from the text), REPLYADDR and RFC-From
// authors, 8-bit names and subjects, control bytes, an empty body, and a
// MSGID given twice (the newer message answers a lookup).
const std::vector<TMsg> kAwkward = {
    {"Ivan Petrov", "Plain", "\x01MSGID: 2:5020/1 00000001\r\x01REPLY: 2:5020/2 0000000a", "Hello\rSecond line\r"},
    {"\x88\xa2\xa0\xad", "\x8f\xe0\xa8\xa2\xa5\xe2 all", "", "No MSGID here\r * Origin: Somewhere (2:5020/7)\r"},
    {"Half", "Serial missing", "\x01MSGID: 2:5020/3", "Body\r"},
    {"Gate", "Via gate", "\x01MSGID: 2:5020/4 2\r\x01REPLYADDR: John <john@example.com>", "x\r"},
    {"Rfc", "From kludge", "\x01MSGID: 2:5020/4 3\r\x01RFC-From: someone@example.org", "y\r"},
    {"Tab", "a\tb\x01" "c", "\x01MSGID: 2:5020/4 4", ""},
    {"Again", "Same MSGID, older", "\x01MSGID: 2:5020/9 99", "old\r"},
    {"Again", "Same MSGID, newer", "\x01MSGID: 2:5020/9 99", "new\rer\r"},
};

TEST(NewsBaseCache, OverviewEqualsMessagesReadWhole) {
  TTempDir dir;
  const std::string awkward = dir / "awkward";
  Append(awkward, kAwkward);
  // A damaged frame: its line is left out on both paths.
  {
    std::string sqi = testing::ReadFile(awkward + ".sqi"), sqd = testing::ReadFile(awkward + ".sqd");
    testing::Put32(&sqd, testing::Get32(sqi, 12 * 2), 0x12345678);
    testing::WriteFile(awkward + ".sqd", sqd);
  }
  struct TBase {
    TBaseType type;
    std::string path;
  };
  const TBase bases[] = {{TBaseType::btSquish, testing::Fixture("bases/talk")},
                         {TBaseType::btJAM, testing::Fixture("bases/jamtalk")},
                         {TBaseType::btJAM, testing::Fixture("bases/jamdeleted")},
                         {TBaseType::btSquish, awkward}};
  for (const TBase& b : bases) {
    TSharedNewsBase shared(b.type, b.path);
    for (const TStyleCase& style : kStyles) {
      SCOPED_TRACE(b.path + " mode " + std::to_string(style.mode));
      std::vector<std::string> whole = LinesReadWhole(b.type, b.path, style);
      ASSERT_GT(whole.size(), 0u);
      EXPECT_EQ(CachedLines(shared, style), whole);
      // Every line has all eight fields, Bytes and Lines included.
      for (const std::string& line : whole)
        if (!line.empty()) {
          EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 7) << line;
        }
    }
  }
  EXPECT_EQ(LinesReadWhole(TBaseType::btSquish, awkward, kStyles[0])[2], "");
}

TEST(NewsBaseCache, MessageIdLookups) {
  TTempDir dir;
  const std::string path = dir / "ids";
  Append(path, kAwkward);
  TSharedNewsBase shared(TBaseType::btSquish, path);
  for (const TStyleCase& style : kStyles) {
    std::vector<std::string> lines = LinesReadWhole(TBaseType::btSquish, path, style);
    TBrelArticleRenderer renderer = RendererOf(style);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string id = IdOf(lines[i]);
      int want = static_cast<int>(i);
      for (size_t j = i + 1; j < lines.size(); ++j)
        if (IdOf(lines[j]) == id) want = static_cast<int>(j);
      EXPECT_EQ(shared.IndexOfMessageId(StyleOf(style), id, renderer), want) << id;
    }
    EXPECT_EQ(shared.IndexOfMessageId(StyleOf(style), "<nothing@here>", renderer), -1);
  }
}

TEST(NewsBaseCache, BasesChangedOnDiskAreOpenedAnew) {
  TTempDir dir;
  const std::string path = dir / "echo";
  Append(path, {kAwkward[0], kAwkward[3]});
  TNewsBaseCache cache;
  auto first = cache.Acquire(TBaseType::btSquish, path);
  EXPECT_EQ(cache.Acquire(TBaseType::btSquish, path), first);  // unchanged: the same base
  std::vector<std::string> before = CachedLines(*first, kStyles[0]);

  // The tosser appends: the next session sees the new message; the one that
  // holds the old base keeps its view.
  Append(path, {kAwkward[4]});
  auto appended = cache.Acquire(TBaseType::btSquish, path);
  ASSERT_NE(appended, first);
  EXPECT_EQ(appended->Count(), 3);
  EXPECT_EQ(CachedLines(*appended, kStyles[0]), LinesReadWhole(TBaseType::btSquish, path, kStyles[0]));
  EXPECT_EQ(CachedLines(*first, kStyles[0]), before);
  EXPECT_EQ(first->Count(), 2);

  // A message is deleted (what packing does): numbers and lines follow.
  {
    TSquishBase set;
    testing::NoRecoding(set);
    set.SetPath(path);
    set.Open();
    set.First();
    set.Delete();
  }
  auto packed = cache.Acquire(TBaseType::btSquish, path);
  ASSERT_NE(packed, appended);
  EXPECT_EQ(packed->Count(), 2);
  EXPECT_EQ(CachedLines(*packed, kStyles[0]), LinesReadWhole(TBaseType::btSquish, path, kStyles[0]));
  EXPECT_EQ(packed->IndexOfMessageId(StyleOf(kStyles[0]), IdOf(before[0]), RendererOf(kStyles[0])), -1);

  // A JAM base replaced by other files (renumbered): the new numbers show.
  const std::string jam = CopyBase(dir, "jamtalk", {".jhr", ".jdx", ".jdt"});
  auto jam_before = cache.Acquire(TBaseType::btJAM, jam);
  for (const char* ext : {".jhr", ".jdx", ".jdt"})
    testing::WriteFile(jam + ext, testing::ReadFile(testing::Fixture("bases/jamdeleted") + ext));
  auto jam_after = cache.Acquire(TBaseType::btJAM, jam);
  ASSERT_NE(jam_after, jam_before);
  EXPECT_EQ(CachedLines(*jam_after, kStyles[1]), LinesReadWhole(TBaseType::btJAM, jam, kStyles[1]));
}

// Rewrites message `k`'s header the way a linker does: a copy appended at
// the end of .jhr, the index pointed at the copy, the old header marked
// deleted with text length 0. Files are rewritten in place.
void RelinkJam(const std::string& base, size_t k) {
  std::string jhr = testing::ReadFile(base + ".jhr"), jdx = testing::ReadFile(base + ".jdx");
  const uint32_t ofs = testing::Get32(jdx, k * 8 + 4);
  const std::string copy = jhr.substr(ofs, 76 + testing::Get32(jhr, ofs + 8));
  testing::Put32(&jdx, k * 8 + 4, static_cast<uint32_t>(jhr.size()));
  jhr += copy;
  testing::Put32(&jhr, ofs + 52, testing::Get32(jhr, ofs + 52) | 0x80000000u);
  testing::Put32(&jhr, ofs + 64, 0);
  testing::WriteFile(base + ".jhr", jhr);
  testing::WriteFile(base + ".jdx", jdx);
}

// A record that is no longer what the view promised (a JAM header deleted,
// a Squish frame that now holds another message) is an error of that record,
// never a message with an empty body; a new view reads it whole again. A JAM
// header a linker relinked is followed to where the index points now.
TEST(NewsBaseView, RecordsChangedUnderAViewAreErrorsNotEmptyMessages) {
  struct Case {
    const char* name;
    TBaseType type;
    const char* fixture;
    int index;
    std::function<void(const std::string& base)> change;
    const char* error;
  };
  const Case cases[] = {
      {"JAM header relinked", TBaseType::btJAM, "jamtalk", 2,
       [](const std::string& base) { RelinkJam(base, 2); }, nullptr},
      {"JAM header deleted in place", TBaseType::btJAM, "jamtalk", 2,
       [](const std::string& base) {
         std::string jhr = testing::ReadFile(base + ".jhr"), jdx = testing::ReadFile(base + ".jdx");
         const uint32_t ofs = testing::Get32(jdx, 2 * 8 + 4);
         testing::Put32(&jhr, ofs + 52, testing::Get32(jhr, ofs + 52) | 0x80000000u);
         testing::WriteFile(base + ".jhr", jhr);
       },
       "is deleted"},
      {"Squish frame of another message", TBaseType::btSquish, "talk", 4,
       [](const std::string& base) {
         std::string sqd = testing::ReadFile(base + ".sqd"), sqi = testing::ReadFile(base + ".sqi");
         testing::Put32(&sqd, testing::Get32(sqi, 4 * 12) + 28 + 214, 99);  // its header names UMSGID 99
         testing::WriteFile(base + ".sqd", sqd);
       },
       "holds message 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    const std::string base = c.type == TBaseType::btJAM ? CopyBase(dir, c.fixture, {".jhr", ".jdx", ".jdt"})
                                                        : CopyBase(dir, c.fixture, {".sqd", ".sqi"});
    auto view = CreateBase(c.type);
    testing::NoRecoding(*view);
    view->SetPath(base);
    view->Open();
    view->MoveTo(c.index + 1);
    ASSERT_TRUE(view->RecordError().empty());
    const std::string text = view->FieldAsString("Text");
    ASSERT_FALSE(text.empty());
    c.change(base);
    EXPECT_TRUE(view->FilesChanged());
    TMsgHeaderInfo info;
    std::string error;
    if (c.error == nullptr) {  // followed: the old view reads the message whole
      EXPECT_TRUE(view->ReadMsgHeader(c.index, info, &error)) << error;
      view->MoveTo(c.index + 1);
      EXPECT_TRUE(view->RecordError().empty()) << view->RecordError();
      EXPECT_EQ(view->FieldAsString("Text"), text);
      auto fresh = CreateBase(c.type);  // and so does a new view
      testing::NoRecoding(*fresh);
      fresh->SetPath(base);
      fresh->Open();
      fresh->MoveTo(c.index + 1);
      EXPECT_TRUE(fresh->RecordError().empty()) << fresh->RecordError();
      EXPECT_EQ(fresh->FieldAsString("Text"), text);
      continue;
    }
    EXPECT_FALSE(view->ReadMsgHeader(c.index, info, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    view->MoveTo(c.index + 1);
    EXPECT_NE(view->RecordError().find(c.error), std::string::npos) << view->RecordError();
  }
}

// A tosser that has written the index entry and the base header of a new
// message but not yet its whole frame: the view leaves it out until it is
// complete.
TEST(NewsBaseView, HalfWrittenNewestMessagesAreNotInTheView) {
  TTempDir dir;
  const std::string base = CopyBase(dir, "talk", {".sqd", ".sqi"});
  std::string sqd = testing::ReadFile(base + ".sqd"), sqi = testing::ReadFile(base + ".sqi");
  // The frame of the last message, to be appended again as message 13.
  const uint32_t last_ofs = testing::Get32(sqi, 11 * 12);
  std::string frame = sqd.substr(last_ofs, 28 + testing::Get32(sqd, last_ofs + 16));
  testing::Put32(&frame, 28 + 214, 13);
  const uint32_t new_ofs = static_cast<uint32_t>(sqd.size());
  std::string entry = sqi.substr(11 * 12, 12);
  testing::Put32(&entry, 0, new_ofs);
  testing::Put32(&entry, 4, 13);
  std::string header = sqd.substr(0, 256);
  testing::Put32(&header, 4, 13);   // number of messages
  testing::Put32(&header, 8, 13);   // highest message
  testing::Put32(&header, 120, new_ofs + static_cast<uint32_t>(frame.size()));  // end of file
  testing::WriteFile(base + ".sqi", sqi + entry);
  TNewsBaseCache cache;
  // Each step of the append as the tosser writes it: index and base header
  // first, then the frame in pieces.
  const size_t steps[] = {0, 20, 28, 28 + 100, frame.size() - 1};
  for (size_t written : steps) {
    SCOPED_TRACE(written);
    testing::WriteFile(base + ".sqd", header + sqd.substr(256) + frame.substr(0, written));
    auto view = cache.Acquire(TBaseType::btSquish, base);
    EXPECT_EQ(view->Count(), 12);
    EXPECT_EQ(view->MsgNo(view->Count() - 1), 12u);
  }
  testing::WriteFile(base + ".sqd", header + sqd.substr(256) + frame);
  auto view = cache.Acquire(TBaseType::btSquish, base);
  EXPECT_EQ(view->Count(), 13);
  EXPECT_EQ(view->MsgNo(12), 13u);
}

// Writes `bytes` as the file at `path` the way a program that rewrites a
// whole file does (a new file renamed over the old one), with a modification
// time two seconds later than the old one's.
void RewriteFile(const std::string& path, const std::string& bytes) {
  const auto old_time = std::filesystem::last_write_time(path);
  testing::WriteFile(path + ".new", bytes);
  std::filesystem::rename(path + ".new", path);
  std::filesystem::last_write_time(path, old_time + std::chrono::seconds(2));
}

// A base whose files were rewritten keeps its view, and the lines and
// identifiers built from it, as long as the files hold the same bytes where
// the base describes itself; a change that leaves every size as it was is
// still a change.
TEST(NewsBaseCache, FilesRewrittenWithTheSameBytesKeepTheBase) {
  const std::vector<std::string> sq = {".sqd", ".sqi"}, jam = {".jhr", ".jdx", ".jdt"};
  struct Case {
    const char* name;
    TBaseType type;
    std::function<std::string(const TTempDir& dir)> make;  // gives the base path
    std::function<void(const std::string& base)> change;
    bool same;
    int count_after;
  };
  auto squish = [](const TTempDir& dir) { return CopyBase(dir, "talk", {".sqd", ".sqi"}); };
  auto jamtalk = [](const TTempDir& dir) { return CopyBase(dir, "jamtalk", {".jhr", ".jdx", ".jdt"}); };
  auto rewrite = [](std::vector<std::string> exts) {
    return [exts](const std::string& base) {
      for (const std::string& e : exts) RewriteFile(base + e, testing::ReadFile(base + e));
    };
  };
  // The talk base with a 13th message whose frame is complete but for its
  // identifier: the view leaves it out.
  auto squish_half = [](const TTempDir& dir) {
    const std::string base = CopyBase(dir, "talk", {".sqd", ".sqi"});
    std::string sqd = testing::ReadFile(base + ".sqd"), sqi = testing::ReadFile(base + ".sqi");
    const uint32_t last_ofs = testing::Get32(sqi, 11 * 12);
    std::string frame = sqd.substr(last_ofs, 28 + testing::Get32(sqd, last_ofs + 16));
    testing::Put32(&frame, 28 + 214, 13);
    testing::Put32(&frame, 0, 0);
    const uint32_t new_ofs = static_cast<uint32_t>(sqd.size());
    std::string entry = sqi.substr(11 * 12, 12);
    testing::Put32(&entry, 0, new_ofs);
    testing::Put32(&entry, 4, 13);
    testing::Put32(&sqd, 4, 13);
    testing::Put32(&sqd, 8, 13);
    testing::Put32(&sqd, 120, new_ofs + static_cast<uint32_t>(frame.size()));
    testing::WriteFile(base + ".sqi", sqi + entry);
    testing::WriteFile(base + ".sqd", sqd + frame);
    return base;
  };
  const Case cases[] = {
      {"Squish index rewritten", TBaseType::btSquish, squish, rewrite({".sqi"}), true, 12},
      {"Squish data and index rewritten", TBaseType::btSquish, squish, rewrite(sq), true, 12},
      {"JAM files rewritten", TBaseType::btJAM, jamtalk, rewrite(jam), true, 12},
      {"Squish message deleted, its frame and index slot reused", TBaseType::btSquish,
       [](const TTempDir& dir) {
         Append(dir / "reuse", {kAwkward[0], kAwkward[3]});
         return dir / "reuse";
       },
       [](const std::string& base) {
         const TFileStamp sqd = StampOf(base + ".sqd"), sqi = StampOf(base + ".sqi");
         {
           TSquishBase set;
           testing::NoRecoding(set);
           set.SetPath(base);
           set.Open();
           set.Last();
           set.Delete();
         }
         Append(base, {kAwkward[3]});
         ASSERT_EQ(StampOf(base + ".sqd").size, sqd.size);
         ASSERT_EQ(StampOf(base + ".sqi").size, sqi.size);
         std::filesystem::last_write_time(base + ".sqi", std::filesystem::last_write_time(base + ".sqi") +
                                                             std::chrono::seconds(2));
       },
       false, 2},
      {"JAM message deleted in place", TBaseType::btJAM, jamtalk,
       [](const std::string& base) {
         std::string jhr = testing::ReadFile(base + ".jhr"), jdx = testing::ReadFile(base + ".jdx");
         const uint32_t ofs = testing::Get32(jdx, 1 * 8 + 4);
         testing::Put32(&jdx, 1 * 8, 0xFFFFFFFFu);
         testing::Put32(&jhr, ofs + 52, testing::Get32(jhr, ofs + 52) | 0x80000000u);
         testing::Put32(&jhr, 8, testing::Get32(jhr, 8) + 1);   // modification counter
         testing::Put32(&jhr, 12, testing::Get32(jhr, 12) - 1);  // active messages
         RewriteFile(base + ".jhr", jhr);
         RewriteFile(base + ".jdx", jdx);
       },
       false, 11},
      {"JAM index entry pointed at a header appended earlier", TBaseType::btJAM,
       [](const TTempDir& dir) {
         const std::string base = CopyBase(dir, "jamtalk", {".jhr", ".jdx", ".jdt"});
         std::string jhr = testing::ReadFile(base + ".jhr");
         const uint32_t ofs = testing::Get32(testing::ReadFile(base + ".jdx"), 2 * 8 + 4);
         testing::WriteFile(base + ".jhr", jhr + jhr.substr(ofs, 76 + testing::Get32(jhr, ofs + 8)));
         return base;
       },
       [](const std::string& base) {
         std::string jdx = testing::ReadFile(base + ".jdx");
         testing::Put32(&jdx, 2 * 8 + 4, static_cast<uint32_t>(StampOf(base + ".jhr").size) - 76 -
                                              testing::Get32(testing::ReadFile(base + ".jhr"),
                                                             testing::Get32(jdx, 2 * 8 + 4) + 8));
         RewriteFile(base + ".jdx", jdx);
       },
       false, 12},
      {"Squish newest frame completed in place", TBaseType::btSquish, squish_half,
       [](const std::string& base) {
         std::string sqd = testing::ReadFile(base + ".sqd");
         const uint32_t ofs = testing::Get32(testing::ReadFile(base + ".sqi"), 12 * 12);
         testing::Put32(&sqd, ofs, TSquishFrameHeader::kId);
         RewriteFile(base + ".sqd", sqd);
       },
       false, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    const std::string base = c.make(dir);
    TNewsBaseCache cache;
    auto before = cache.Acquire(c.type, base);
    const std::vector<std::string> lines = CachedLines(*before, kStyles[0]);
    const std::string id = IdOf(lines.back().empty() ? lines.front() : lines.back());
    const int found = before->IndexOfMessageId(StyleOf(kStyles[0]), id, RendererOf(kStyles[0]));
    ASSERT_GE(found, 0);
    const TOverviewChunk* chunk = before->OverviewChunk(StyleOf(kStyles[0]), 0, RendererOf(kStyles[0]));
    const auto stamps = c.type == TBaseType::btJAM ? std::vector<std::string>{base + ".jhr", base + ".jdx", base + ".jdt"}
                                                   : std::vector<std::string>{base + ".sqd", base + ".sqi"};
    std::vector<TFileStamp> old_stamps;
    for (const std::string& f : stamps) old_stamps.push_back(StampOf(f));
    c.change(base);
    std::vector<TFileStamp> new_stamps;
    for (const std::string& f : stamps) new_stamps.push_back(StampOf(f));
    ASSERT_NE(new_stamps, old_stamps);  // the change is there for a look at size and time
    EXPECT_EQ(before->FilesChanged(), !c.same);
    auto after = cache.Acquire(c.type, base);
    EXPECT_EQ(after == before, c.same);
    EXPECT_EQ(after->Count(), c.count_after);
    if (c.same) {
      // The lines and the identifier index built before are served as they are.
      EXPECT_EQ(after->OverviewChunk(StyleOf(kStyles[0]), 0, RendererOf(kStyles[0])), chunk);
      EXPECT_EQ(after->IndexOfMessageId(StyleOf(kStyles[0]), id, RendererOf(kStyles[0])), found);
      EXPECT_FALSE(after->FilesChanged());
    } else {
      EXPECT_EQ(CachedLines(*after, kStyles[0]), LinesReadWhole(c.type, base, kStyles[0]));
    }
  }
  // A base kept after a rewrite still sees the tosser's next append.
  TTempDir dir;
  const std::string base = dir / "later";
  Append(base, {kAwkward[0]});
  TNewsBaseCache cache;
  auto first = cache.Acquire(TBaseType::btSquish, base);
  RewriteFile(base + ".sqi", testing::ReadFile(base + ".sqi"));
  ASSERT_EQ(cache.Acquire(TBaseType::btSquish, base), first);
  Append(base, {kAwkward[3]});
  auto appended = cache.Acquire(TBaseType::btSquish, base);
  EXPECT_NE(appended, first);
  EXPECT_EQ(appended->Count(), 2);
}

TEST(NewsBaseCache, SessionsBuildAndReadTogether) {
  TTempDir dir;
  const std::string path = dir / "busy";
  std::vector<TMsg> msgs;
  for (int i = 0; i < 3000; ++i)
    msgs.push_back({"Author " + std::to_string(i % 7), "Subject " + std::to_string(i),
                    "\x01MSGID: 2:5020/1 " + std::to_string(1000 + i), "Line\rLine two " + std::to_string(i) + "\r"});
  Append(path, msgs);
  const std::vector<std::string> whole = LinesReadWhole(TBaseType::btSquish, path, kStyles[0]);
  TNewsBaseCache cache;
  auto shared = cache.Acquire(TBaseType::btSquish, path);
  // Lookups, plain readers, readers that build ahead, and a second builder,
  // all at once on a cold overview.
  std::vector<std::vector<std::string>> seen(4);
  std::vector<int> found(4, -2);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      if (t % 2 == 1) found[t] = shared->IndexOfMessageId(StyleOf(kStyles[0]), IdOf(whole[2500]), RendererOf(kStyles[0]));
      if (t == 2) {
        for (int i = 0; i < shared->Count(); ++i)
          shared->OverviewChunk(StyleOf(kStyles[0]), i, RendererOf(kStyles[0]), shared->Count() - 1);
      }
      seen[t] = CachedLines(*shared, kStyles[0]);
    });
  threads.emplace_back([&] { shared->BuildAhead(StyleOf(kStyles[0]), 1024, 2999, RendererOf(kStyles[0])); });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < seen.size(); ++t) {
    EXPECT_EQ(seen[t], whole);
    if (t % 2 == 1) {
      EXPECT_EQ(found[t], 2500);
    }
  }
}

TEST(NewsBaseCache, BasesNobodyUsesAreLetGoPastTheBudget) {
  TTempDir dir;
  Append(dir / "a", {kAwkward[0]});
  Append(dir / "b", {kAwkward[3]});
  TNewsBaseCache cache(1);  // any overview is over budget
  auto a = cache.Acquire(TBaseType::btSquish, dir / "a");
  CachedLines(*a, kStyles[0]);
  auto b = cache.Acquire(TBaseType::btSquish, dir / "b");  // lets a go
  EXPECT_EQ(cache.Acquire(TBaseType::btSquish, dir / "b"), b);
  EXPECT_NE(cache.Acquire(TBaseType::btSquish, dir / "a"), a);
  EXPECT_EQ(CachedLines(*a, kStyles[0]).size(), 1u);  // the session's copy lives on
}

// ---------------------------------------------------------------------------
// Overview lines kept on disk between restarts.

// More than one chunk of messages (the store keeps whole chunks), awkward
// ones first; every tenth answers the one before it.
std::vector<TMsg> ManyMessages(int count) {
  std::vector<TMsg> msgs(kAwkward.begin(), kAwkward.end());
  char kl[96];
  for (int i = static_cast<int>(msgs.size()); i < count; ++i) {
    int n = std::snprintf(kl, sizeof kl, "\x01MSGID: 2:5020/5 %08x", i);
    if (i % 10 == 0) std::snprintf(kl + n, sizeof kl - static_cast<size_t>(n), "\r\x01REPLY: 2:5020/5 %08x", i - 1);
    msgs.push_back({"Poster " + std::to_string(i % 7), "Subject " + std::to_string(i), kl,
                    "Line one of " + std::to_string(i) + "\rLine two\r"});
  }
  return msgs;
}

// Writes `subject` over message k's subject in place: the base's index and
// sizes stay as they were, so only lines read from the message show it.
void PatchSubject(const std::string& path, size_t k, const std::string& subject) {
  std::string sqd = testing::ReadFile(path + ".sqd"), sqi = testing::ReadFile(path + ".sqi");
  const size_t at = testing::Get32(sqi, k * 12) + 28 + echo_rec::kSubj;
  sqd.replace(at, subject.size() + 1, subject + std::string(1, '\0'));
  RewriteFile(path + ".sqd", sqd);
}

std::vector<std::string> StoreFiles(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

constexpr int kMany = 1100;

TEST(OverviewStore, LinesSurviveARestartAndAnIdenticalRewrite) {
  TTempDir dir;
  const std::string path = dir / "echo";
  Append(path, ManyMessages(kMany));
  auto store = std::make_shared<TOverviewStore>(dir / "cache");
  std::vector<std::string> built;
  {
    TSharedNewsBase base(TBaseType::btSquish, path, store);
    built = CachedLines(base, kStyles[0]);
  }  // the copy on disk is written by then
  ASSERT_EQ(built, LinesReadWhole(TBaseType::btSquish, path, kStyles[0]));
  ASSERT_EQ(StoreFiles(dir / "cache").size(), 1u);
  // Lines read from the base would now show the patch; those of the store
  // do not: the restart did not read the messages.
  PatchSubject(path, 0, "Patched");
  RewriteFile(path + ".sqi", testing::ReadFile(path + ".sqi"));
  {
    TSharedNewsBase base(TBaseType::btSquish, path, store);
    EXPECT_EQ(CachedLines(base, kStyles[0]), built);
    EXPECT_EQ(base.IndexOfMessageId(StyleOf(kStyles[0]), IdOf(built[kMany - 1]), RendererOf(kStyles[0])), kMany - 1);
    // Another way of rendering has a file of its own.
    EXPECT_EQ(CachedLines(base, kStyles[1]), LinesReadWhole(TBaseType::btSquish, path, kStyles[1]));
  }
  EXPECT_EQ(StoreFiles(dir / "cache").size(), 2u);
  TSharedNewsBase without_store(TBaseType::btSquish, path);
  EXPECT_NE(CachedLines(without_store, kStyles[0])[0].find("Patched"), std::string::npos);
}

TEST(OverviewStore, BaseThatGrewKeepsItsLinesAndBuildsTheNewOnes) {
  TTempDir dir;
  const std::string path = dir / "echo";
  std::vector<TMsg> msgs = ManyMessages(kMany + 5);
  Append(path, std::vector<TMsg>(msgs.begin(), msgs.begin() + kMany));
  auto store = std::make_shared<TOverviewStore>(dir / "cache");
  std::vector<std::string> built;
  {
    TSharedNewsBase base(TBaseType::btSquish, path, store);
    built = CachedLines(base, kStyles[0]);
  }
  // The tosser appends; message 0 (in the first chunk, kept) and 1030 (in
  // the chunk the file has only in part, built again) were patched.
  PatchSubject(path, 0, "Patched");
  PatchSubject(path, 1030, "Patched");
  Append(path, std::vector<TMsg>(msgs.begin() + kMany, msgs.end()));
  std::vector<std::string> whole = LinesReadWhole(TBaseType::btSquish, path, kStyles[0]);
  {
    TSharedNewsBase base(TBaseType::btSquish, path, store);
    std::vector<std::string> lines = CachedLines(base, kStyles[0]);
    ASSERT_EQ(lines.size(), whole.size());
    EXPECT_EQ(lines[0], built[0]);
    EXPECT_NE(lines[0], whole[0]);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], whole[i]) << i;
  }
  // The file now has every message: a restart takes them all.
  TSharedNewsBase restarted(TBaseType::btSquish, path, store);
  EXPECT_EQ(CachedLines(restarted, kStyles[0])[kMany + 4], whole[kMany + 4]);
}

// The lines as sessions get them: References with the whole chain the
// base knows. `misplace` gives the chain lookup a wrong place of the
// message (-1: none): it must find the same chains by identifier.
std::vector<std::string> LinesWithChains(TSharedNewsBase& base, const TStyleCase& style, int misplace = 0) {
  std::vector<std::string> lines;
  TBrelArticleRenderer renderer = RendererOf(style);
  renderer.SetAncestors([&base, misplace](const std::string& parent, int index) {
    return base.ReferencesOf(parent, misplace < 0 ? -1 : index + misplace);
  });
  for (int i = 0; i < base.Count(); ++i) {
    auto chunk = base.OverviewChunk(StyleOf(style), i, renderer);
    lines.emplace_back(chunk->Lines(i - chunk->first, i - chunk->first + 1));
  }
  return lines;
}

TEST(OverviewStore, NewMessagesThatChangeOldChainsRebuildTheirLines) {
  struct Case {
    const char* name;
    TMsg late;
    size_t changed;  // an old message whose References grow
  } cases[] = {
      // The parent kAwkward[0] answers arrives late, itself an answer.
      {"late parent", {"Late", "Parent", "\x01MSGID: 2:5020/2 0000000a\r\x01REPLY: 2:5020/2 0000000b", "x\r"}, 0},
      // A new message takes over the identifier message 10 answers.
      {"repeated identifier", {"Again", "Taken", "\x01MSGID: 2:5020/5 00000009\r\x01REPLY: 2:5020/7 1", "y\r"}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    const std::string path = dir / "echo";
    Append(path, ManyMessages(kMany));
    auto store = std::make_shared<TOverviewStore>(dir / "cache");
    std::vector<std::string> before;
    {
      TSharedNewsBase base(TBaseType::btSquish, path, store);
      before = LinesWithChains(base, kStyles[0]);
    }
    Append(path, {c.late});
    TSharedNewsBase fresh(TBaseType::btSquish, path);
    std::vector<std::string> whole = LinesWithChains(fresh, kStyles[0]);
    ASSERT_NE(whole[c.changed], before[c.changed]);
    for (int misplace : {-1, 1, 7}) {
      TSharedNewsBase again(TBaseType::btSquish, path);
      EXPECT_EQ(LinesWithChains(again, kStyles[0], misplace), whole) << "misplaced by " << misplace;
    }
    TSharedNewsBase base(TBaseType::btSquish, path, store);
    EXPECT_EQ(LinesWithChains(base, kStyles[0]), whole);
  }
}

TEST(OverviewStore, PackedOrRelinkedBasesAreBuiltAgain) {
  TTempDir dir;
  auto store = std::make_shared<TOverviewStore>(dir / "cache");
  // Squish: the first message deleted (what packing does), another patched.
  const std::string path = dir / "echo";
  Append(path, ManyMessages(kMany));
  {
    TSharedNewsBase base(TBaseType::btSquish, path, store);
    CachedLines(base, kStyles[0]);
  }
  PatchSubject(path, 5, "Patched");
  {
    TSquishBase set;
    testing::NoRecoding(set);
    set.SetPath(path);
    set.Open();
    set.First();
    set.Delete();
  }
  {
    TSharedNewsBase base(TBaseType::btSquish, path, store);
    EXPECT_EQ(CachedLines(base, kStyles[0]), LinesReadWhole(TBaseType::btSquish, path, kStyles[0]));
  }
  // JAM: a header relinked (moved to the end of the header file).
  const std::string jam = CopyBase(dir, "jamtalk", {".jhr", ".jdx", ".jdt"});
  {
    TSharedNewsBase base(TBaseType::btJAM, jam, store);
    CachedLines(base, kStyles[0]);
  }
  RelinkJam(jam, 2);
  TSharedNewsBase base(TBaseType::btJAM, jam, store);
  EXPECT_EQ(CachedLines(base, kStyles[0]), LinesReadWhole(TBaseType::btJAM, jam, kStyles[0]));
}

TEST(OverviewStore, DamagedOrForeignFilesAreNotTrusted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file, const std::string& foreign)> damage;
  } cases[] = {
      {"a flipped byte",
       [](const std::string& file, const std::string&) {
         std::string bytes = testing::ReadFile(file);
         bytes[bytes.size() / 2] ^= 0x20;
         testing::WriteFile(file, bytes);
       }},
      {"a truncated file",
       [](const std::string& file, const std::string&) {
         std::string bytes = testing::ReadFile(file);
         testing::WriteFile(file, bytes.substr(0, bytes.size() - 100));
       }},
      {"a header only", [](const std::string& file, const std::string&) {
         testing::WriteFile(file, testing::ReadFile(file).substr(0, 70));
       }},
      {"another base's file",
       [](const std::string& file, const std::string& foreign) {
         testing::WriteFile(file, testing::ReadFile(foreign));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    const std::string path = dir / "echo", other = dir / "other";
    std::vector<TMsg> msgs = ManyMessages(kMany);
    Append(path, msgs);
    std::reverse(msgs.begin(), msgs.end());
    Append(other, msgs);
    auto store = std::make_shared<TOverviewStore>(dir / "cache");
    {
      TSharedNewsBase base(TBaseType::btSquish, path, store);
      CachedLines(base, kStyles[0]);
    }
    const std::string file = StoreFiles(dir / "cache").at(0);
    {
      TSharedNewsBase base(TBaseType::btSquish, other, store);
      CachedLines(base, kStyles[0]);
    }
    std::string foreign;
    for (const std::string& f : StoreFiles(dir / "cache"))
      if (f != file) foreign = f;
    c.damage(file, foreign);
    PatchSubject(path, 0, "Patched");
    std::vector<std::string> whole = LinesReadWhole(TBaseType::btSquish, path, kStyles[0]);
    {
      TSharedNewsBase base(TBaseType::btSquish, path, store);
      EXPECT_EQ(CachedLines(base, kStyles[0]), whole);
    }
    // Written again whole: the next restart takes it.
    PatchSubject(path, 0, "Again");
    TSharedNewsBase base(TBaseType::btSquish, path, store);
    EXPECT_EQ(CachedLines(base, kStyles[0]), whole);
  }
}

}  // namespace
}  // namespace corvane
