// Squish: writing a base and checking it with a reader of its own that knows
// nothing of the writer's bookkeeping; damaged bases.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "BaseTestUtil.h"
#include "comp/kwFTN/bases/SquishBase.h"
#include "platform/Error.h"

namespace corvane {
namespace {

using testing::Get16;
using testing::Get32;
using testing::TTempDir;

// ------------------------------------------------------------ independent check

struct TFrameInfo {
  // next and prev are offsets of neighbouring frames on the same chain (0 ends a chain);
  // frame_length counts the bytes after the 28-byte frame header, and msg_length is the part of
  // them in use.
  uint32_t next, prev, frame_length, msg_length, clen;
  // The chain walks expect 0 for a message frame and 1 for a free frame.
  uint16_t type;
};

struct TSquishLayout {
  // Offsets in the order of the message chain, which must match the order of the index records.
  std::vector<uint32_t> messages;  // frame offsets in chain order
  // Free frame offsets in the order of the free chain.
  std::vector<uint32_t> free;
  // Every frame found while tiling the file, keyed by its offset.
  std::map<uint32_t, TFrameInfo> frames;
};

// Reads .sqd/.sqi from disk and checks: header counters, frames tiling the
// file, the message chain against the index, the free chain, every frame on
// exactly one chain. Returns the layout; failures are gtest failures.
TSquishLayout CheckSquish(const std::string& base) {
  // On a failure it still returns whatever layout it has built so far, so callers can go on
  // without crashing.
  TSquishLayout out;
  std::string d = testing::ReadFile(base + ".sqd");
  std::string i = testing::ReadFile(base + ".sqi");
  EXPECT_GE(d.size(), 256u);
  // A file shorter than the 256-byte header cannot be checked further.
  if (d.size() < 256) return out;
  const uint32_t num = Get32(d, 4), high = Get32(d, 8), uid = Get32(d, 20), begin = Get32(d, 104),
                 last = Get32(d, 108), free_head = Get32(d, 112), free_tail = Get32(d, 116),
                 end = Get32(d, 120);
  // These two values must equal the numbers this check uses as the size of the base header (256)
  // and of a frame header (28).
  EXPECT_EQ(Get16(d, 0), 256);
  EXPECT_EQ(Get16(d, 130), 28);
  EXPECT_EQ(end, d.size());
  EXPECT_EQ(num, high);
  // The number of messages must equal the high counter, and each message has one 12-byte index
  // record.
  EXPECT_EQ(i.size(), num * 12u);

  // Frames tile the file from 256 to its end.
  for (uint32_t ofs = 256; ofs < d.size();) {
    // Stops before reading a frame header that would run past the end of the file.
    if (ofs + 28 > d.size()) {
      ADD_FAILURE() << "frame header past end at " << ofs;
      return out;
    }
    EXPECT_EQ(Get32(d, ofs), 0xAFAE4453u) << ofs;
    TFrameInfo f{Get32(d, ofs + 4), Get32(d, ofs + 8), Get32(d, ofs + 12), Get32(d, ofs + 16), Get32(d, ofs + 20),
                 Get16(d, ofs + 24)};
    out.frames[ofs] = f;
    // The next frame starts right after this one; e.g. a frame at 256 with frame_length 100 makes
    // the next one start at 384.
    ofs += 28 + f.frame_length;
    EXPECT_LE(ofs, d.size());
  }
  // Follows the next links from `head`, checking each frame's type and that its prev link points
  // to the frame before; `tail` must be the last frame reached.
  auto walk = [&](uint32_t head, uint32_t tail, uint16_t type, std::vector<uint32_t>* list) {
    uint32_t prev = 0;
    for (uint32_t ofs = head; ofs != 0;) {
      // More steps than there are frames means the chain loops, and an offset that is not a frame
      // start means a broken link; either one ends the walk.
      if (list->size() > out.frames.size() || !out.frames.count(ofs)) {
        ADD_FAILURE() << "chain leaves the frames at " << ofs;
        return;
      }
      const TFrameInfo& f = out.frames[ofs];
      EXPECT_EQ(f.type, type) << ofs;
      EXPECT_EQ(f.prev, prev) << ofs;
      list->push_back(ofs);
      prev = ofs;
      ofs = f.next;
    }
    // For an empty chain (head 0), prev stays 0, so the tail must be 0 as well.
    EXPECT_EQ(tail, prev);
  };
  walk(begin, last, 0, &out.messages);
  walk(free_head, free_tail, 1, &out.free);
  EXPECT_EQ(out.messages.size(), num);
  // The count must match and the set must have no duplicates, so every frame lies on exactly one
  // chain.
  EXPECT_EQ(out.messages.size() + out.free.size(), out.frames.size());
  std::set<uint32_t> all(out.messages.begin(), out.messages.end());
  all.insert(out.free.begin(), out.free.end());
  EXPECT_EQ(all.size(), out.frames.size());

  uint32_t last_uid = 0;
  // The bound on the index size and on the message list keeps a short index or a short chain from
  // reading out of range.
  for (size_t k = 0; k < num && k * 12 + 12 <= i.size() && k < out.messages.size(); ++k) {
    uint32_t ofs = Get32(i, k * 12), id = Get32(i, k * 12 + 4), hash = Get32(i, k * 12 + 8);
    EXPECT_EQ(ofs, out.messages[k]) << k;
    // Numbers must rise strictly and stay below the next-number counter at offset 20.
    EXPECT_GT(id, last_uid);
    EXPECT_LT(id, uid);
    last_uid = id;
    const TFrameInfo& f = out.frames[ofs];
    EXPECT_LE(f.msg_length, f.frame_length);
    // A message holds at least a fixed 238 bytes plus its control part; the first-message test
    // below adds the text to this.
    EXPECT_GE(f.msg_length, 238 + f.clen);
    // The hash is taken over the name field 40 bytes into the message header, up to 36 bytes or
    // the first NUL; the first-message test shows it hashes the To name.
    EXPECT_EQ(hash, SquishHash(std::string(d.data() + ofs + 28 + 40, strnlen(d.data() + ofs + 28 + 40, 36))));
  }
  return out;
}

// ------------------------------------------------------------ model of the content

struct TModelMsg {
  // The expected content of one message; its number also sets its time in SetFields.
  uint32_t umsgid;
  std::string from, to, subj, kludges, text;
};

std::string Text(std::mt19937& rng, size_t min, size_t max) {
  std::uniform_int_distribution<size_t> len(min, max);
  std::uniform_int_distribution<int> ch(32, 255);
  // The characters are random bytes from 32 to 255; then a '\r' is put at position 60 and every 61
  // after it, so a 130-character text gets them at 60 and 121.
  std::string s(len(rng), ' ');
  for (auto& c : s) c = static_cast<char>(ch(rng));
  for (size_t p = 60; p < s.size(); p += 61) s[p] = '\r';
  return s;
}

void SetFields(TFTNDataSet& set, const TModelMsg& m) {
  set.SetFieldAsString("From", m.from);
  set.SetFieldAsString("To", m.to);
  set.SetFieldAsString("Subj", m.subj);
  set.SetFieldAsString("Kludges", m.kludges);
  set.SetFieldAsString("Text", m.text);
  set.SetFieldAsInteger("OrigZone", 2);
  set.SetFieldAsInteger("OrigNet", 5020);
  // The time is a fixed base plus one minute per message number, so ExpectContent can rebuild the
  // expected time from the number alone.
  TStamp s = StampFromUnix(1711965600 + static_cast<int64_t>(m.umsgid) * 60);
  set.SetFieldAsInteger("TimeWritten", s.time);
  set.SetFieldAsInteger("DateWritten", s.date);
  // The same time is also stored as FTSC text.
  set.SetFieldAsString("FTSC_date", FtscDateText(1711965600 + static_cast<int64_t>(m.umsgid) * 60));
}

void ExpectReadAheadAgrees(const std::string& path) {
  TSquishBase set;
  testing::NoRecoding(set);
  set.SetPath(path);
  set.Open();
  // Compares a read-ahead pass over the opened base with direct reads.
  testing::ExpectReadAheadAgrees(set);
}

void ExpectContent(const std::string& base, const std::vector<TModelMsg>& model) {
  TSquishBase set;
  testing::NoRecoding(set);
  set.SetPath(base);
  set.Open();
  // Records must come back in model order, with message numbers equal to each model entry's
  // umsgid.
  ASSERT_EQ(set.RecordCount(), static_cast<int>(model.size()));
  int n = 0;
  for (set.First(); !set.Eof(); set.Next(), ++n) {
    const TModelMsg& m = model[static_cast<size_t>(n)];
    SCOPED_TRACE(m.umsgid);
    ASSERT_EQ(set.RecordError(), "");
    EXPECT_EQ(set.FieldAsInteger("MsgID"), m.umsgid);
    EXPECT_EQ(set.FieldAsString("From"), m.from);
    EXPECT_EQ(set.FieldAsString("To"), m.to);
    EXPECT_EQ(set.FieldAsString("Subj"), m.subj);
    EXPECT_EQ(set.FieldAsString("Kludges"), m.kludges);
    EXPECT_EQ(set.FieldAsString("Text"), m.text);
    // The stored stamp must convert back to the exact time that SetFields wrote.
    EXPECT_EQ(UnixFromStamp(TStamp{static_cast<int32_t>(set.FieldAsInteger("TimeWritten")),
                                   static_cast<int32_t>(set.FieldAsInteger("DateWritten"))}),
              1711965600 + static_cast<int64_t>(m.umsgid) * 60);
    EXPECT_EQ(set.FieldAsInteger("OrigNet"), 5020);
  }
}

TEST(SquishWrite, FirstMessageOfANewBase) {
  TTempDir dir;
  TSquishBase set;
  set.SetPath(dir / "b");
  set.Open();
  set.Insert();
  set.SetFieldAsString("From", "A");
  set.SetFieldAsString("To", "Bob");
  set.SetFieldAsString("Kludges", "\x01MSGID: 2:5020/1 1");
  set.SetFieldAsString("Text", "Hi\r");
  set.Post();
  std::string d = testing::ReadFile(dir / "b.sqd"), i = testing::ReadFile(dir / "b.sqi");
  // "\x01MSGID: 2:5020/1 1" has 18 characters, so with its NUL clen is 19.
  const uint32_t clen = static_cast<uint32_t>(std::string("\x01MSGID: 2:5020/1 1").size() + 1);
  // The fixed 238 bytes, 19 of control, the 3 bytes of "Hi\r" and one more make 261.
  const uint32_t need = 238 + clen + 3 + 1;
  EXPECT_EQ(Get32(d, 104), 256u);             // first message frame
  EXPECT_EQ(Get32(d, 108), 256u);             // last message frame
  EXPECT_EQ(Get32(d, 20), 2u);                // next UMSGID
  EXPECT_EQ(Get32(d, 256 + 12), need);        // frame length = required length
  EXPECT_EQ(Get32(d, 256 + 16), need);        // message length
  EXPECT_EQ(Get32(d, 256 + 20), clen);        // control length with its NUL
  ASSERT_EQ(i.size(), 12u);
  EXPECT_EQ(Get32(i, 0), 256u);
  // The first message gets number 1, which is why the counter now reads 2.
  EXPECT_EQ(Get32(i, 4), 1u);
  EXPECT_EQ(Get32(i, 8), SquishHash("Bob"));
  CheckSquish(dir / "b");
  EXPECT_EQ(set.RecordCount(), 1);
  EXPECT_EQ(set.RecNo(), 1);
  EXPECT_EQ(set.FieldAsString("Text"), "Hi\r");
}

TEST(SquishWrite, AppendEditDeleteReuse) {
  TTempDir dir;
  const std::string base = dir / "area";
  // The fixed seed makes the random texts, and so the frame sizes, the same on every run.
  std::mt19937 rng(4242);
  std::vector<TModelMsg> model;
  TSquishBase set;
  testing::NoRecoding(set);
  set.SetCreateMissing(true);  // a writer makes the base it writes
  set.SetPath(base);
  set.Open();
  CheckSquish(base);

  auto append = [&](uint32_t id) {
    TModelMsg m{id, "Sender " + std::to_string(id), id % 3 ? "All" : "Ivan Petrov", "Subject " + std::to_string(id),
                "\x01MSGID: 2:5020/1 " + std::to_string(id) + "\x01PID: test", Text(rng, 0, 900)};
    set.Insert();
    SetFields(set, m);
    set.Post();
    model.push_back(m);
  };
  // Checks the whole layout every 100 appends, so a bad state is found close to where it was
  // caused.
  for (uint32_t id = 1; id <= 1000; ++id) {
    append(id);
    if (id % 100 == 0) CheckSquish(base);
  }
  ExpectContent(base, model);
  ExpectReadAheadAgrees(base);

  // Edits: shorter texts stay in their frames, longer ones move.
  auto edit = [&](size_t k, size_t len) {
    // MoveTo takes a 1-based record, so index k is record k+1.
    set.MoveTo(static_cast<int>(k) + 1, true);
    set.Edit();
    model[k].text = Text(rng, len, len);
    model[k].subj = "Edited " + std::to_string(model[k].umsgid);
    set.SetFieldAsString("Subj", model[k].subj);
    set.SetFieldAsString("Text", model[k].text);
    set.Post();
  };
  std::string idx_before = testing::ReadFile(base + ".sqi");
  for (size_t k : {0u, 10u, 500u, 999u}) edit(k, 0);
  // A text of length 0 fits the old frame, so record 500's offset in the index stays the same.
  EXPECT_EQ(Get32(testing::ReadFile(base + ".sqi"), 500 * 12), Get32(idx_before, 500 * 12));  // in place
  auto layout = CheckSquish(base);
  // Because no edit has moved a frame yet, the free chain is still empty.
  EXPECT_TRUE(layout.free.empty());
  for (size_t k : {0u, 1u, 499u, 998u, 999u}) {
    edit(k, 2000);
    CheckSquish(base);
  }
  layout = CheckSquish(base);
  // Each of the five longer edits leaves its old frame on the free chain; records 0 and 999 had
  // been shrunk before, but their frames were still single frames.
  EXPECT_EQ(layout.free.size(), 5u);  // the old frames
  EXPECT_NE(Get32(testing::ReadFile(base + ".sqi"), 499 * 12), Get32(idx_before, 499 * 12));
  ExpectContent(base, model);

  // Deletes: first, last, some in the middle.
  auto del = [&](size_t k) {
    set.MoveTo(static_cast<int>(k) + 1, true);
    set.Delete();
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(k));
    CheckSquish(base);
  };
  del(0);
  // The argument is evaluated before the erase, so this removes the last record that is left.
  del(model.size() - 1);
  // These positions refer to the model after the earlier deletes, which keeps the model aligned
  // with the base's record numbers.
  for (size_t k : {100u, 200u, 300u, 301u}) del(k);
  EXPECT_EQ(set.RecordCount(), static_cast<int>(model.size()));
  layout = CheckSquish(base);
  std::map<uint32_t, uint32_t> free_lengths;
  // Records each free frame's length, so a later reuse can be shown to keep it.
  for (uint32_t ofs : layout.free) free_lengths[ofs] = layout.frames[ofs].frame_length;
  const size_t free_before = layout.free.size();
  ExpectContent(base, model);

  // New messages go into freed frames that fit; a reused frame keeps its length.
  std::string sqd_before = testing::ReadFile(base + ".sqd");
  for (uint32_t id = 1001; id <= 1010; ++id) {
    append(id);
    CheckSquish(base);
  }
  layout = CheckSquish(base);
  EXPECT_LT(layout.free.size(), free_before);
  size_t reused = 0;
  // Only the ten new messages are checked, and only those that landed on a frame that had been
  // free.
  for (size_t k = model.size() - 10; k < model.size(); ++k) {
    uint32_t ofs = layout.messages[k];
    auto it = free_lengths.find(ofs);
    if (it == free_lengths.end()) continue;
    ++reused;
    EXPECT_EQ(layout.frames[ofs].frame_length, it->second);
    // A reused frame keeps its old length even when the new message is shorter.
    EXPECT_LE(layout.frames[ofs].msg_length, it->second);
  }
  EXPECT_GT(reused, 0u);
  ExpectContent(base, model);
  // Frames out of index order now; and texts longer than a read-ahead block.
  for (size_t k : {2u, 3u}) edit(k, (size_t{3} << 20) / 2);
  ExpectContent(base, model);
  ExpectReadAheadAgrees(base);
}

// Lookups by number try the place a gapless run would give first: they
// must find what a search of the whole index finds, gaps and repeated
// numbers included.
TEST(SquishRead, NumberLookupsAgreeWithAFullSearch) {
  const std::vector<std::vector<uint32_t>> numberings = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      {1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      {1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10},
      {1, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},  // a gap, then a repeat where the run puts the number
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {4000000000u, 4000000001u, 4000000002u, 4000000003u, 4000000004u, 4000000005u, 4000000006u,
       4000000007u, 4000000008u, 4000000009u, 4000000010u, 4294967295u},
  };
  for (const auto& numbers : numberings) {
    // The third number labels each numbering in failure messages.
    SCOPED_TRACE(numbers[2]);
    TTempDir dir;
    std::string base = testing::CopyBase(dir, "talk", {".sqd", ".sqi"});
    std::string index = testing::ReadFile(base + ".sqi");
    ASSERT_EQ(index.size(), numbers.size() * 12);
    // Only the number field of each 12-byte record is rewritten; the frame offsets and hashes stay
    // as they were.
    for (size_t k = 0; k < numbers.size(); ++k) testing::Put32(&index, k * 12 + 4, numbers[k]);
    testing::WriteFile(base + ".sqi", index);
    TSquishBase set;
    set.SetPath(base);
    set.Open();
    std::set<uint32_t> probes = {0, 1, UINT32_MAX};
    for (uint32_t n : numbers)
      for (uint32_t d : {0u, 1u, 2u}) probes.insert({n - d, n + d});  // wrapping past the ends on purpose
    for (uint32_t n : probes) {
      SCOPED_TRACE(n);
      // The reference is the first position whose number is at least n; for {1, 3, 3, 4, ...} and
      // n = 2 it is position 1, which holds 3.
      auto found = std::lower_bound(numbers.begin(), numbers.end(), n);
      const int at_or_after = found == numbers.end() ? -1 : static_cast<int>(found - numbers.begin());
      // With the second argument true, the lookup must give that position, or -1 past the end.
      EXPECT_EQ(set.IndexOfMsgNo(n, true), at_or_after);
      // Without it, the number must match exactly; the example gives -1 for n = 2 and position 1,
      // the first of the repeats, for n = 3.
      EXPECT_EQ(set.IndexOfMsgNo(n), at_or_after >= 0 && numbers[static_cast<size_t>(at_or_after)] == n ? at_or_after : -1);
    }
  }
}

TEST(SquishWrite, AppendAfterAStaleIndexTail) {
  // A deleting writer may leave old records after the index: only the first
  // "number of messages" records count, and an append keeps the index exact.
  TTempDir dir;
  std::string base = testing::CopyBase(dir, "talk", {".sqd", ".sqi"});
  std::string d = testing::ReadFile(base + ".sqd");
  testing::Put32(&d, 4, 11);  // the last message was dropped from the chain...
  testing::Put32(&d, 8, 11);
  uint32_t last = Get32(d, 108);
  // The frame before the last one, read from the last frame's prev link at +8.
  uint32_t prev = Get32(d, last + 8);
  testing::Put32(&d, 108, prev);
  // Clears that frame's next link at +4, so it now ends the message chain.
  testing::Put32(&d, prev + 4, 0);
  // ...and its frame put on the free chain, but .sqi keeps its record.
  testing::Put32(&d, 112, last);
  testing::Put32(&d, 116, last);
  testing::Put32(&d, last + 4, 0);
  testing::Put32(&d, last + 8, 0);
  // The byte at +24 is the frame type, which is set to 1, the free type.
  d[last + 24] = 1;
  testing::WriteFile(base + ".sqd", d);
  // The .sqi still holds 12 records of 12 bytes each.
  ASSERT_EQ(testing::ReadFile(base + ".sqi").size(), 144u);

  TSquishBase set;
  testing::NoRecoding(set);
  set.SetPath(base);
  set.Open();
  // Only the first 11 index records count, as the header says.
  EXPECT_EQ(set.RecordCount(), 11);
  set.Insert();
  set.SetFieldAsString("From", "New");
  set.SetFieldAsString("To", "All");
  set.SetFieldAsString("Text", "short\r");
  set.Post();
  EXPECT_EQ(set.RecordCount(), 12);
  auto layout = CheckSquish(base);
  EXPECT_EQ(layout.messages.back(), last);  // the freed frame was reused
  // The new message is the 12th record and gets number 13.
  EXPECT_EQ(set.GetMsgNo(11), 13u);
}

TEST(SquishWrite, DeleteOfAMessageChangedOnDiskDoesNothing) {
  TTempDir dir;
  std::string base = testing::CopyBase(dir, "talk", {".sqd", ".sqi"});
  TSquishBase set;
  set.SetPath(base);
  set.Open();
  set.MoveTo(3, true);
  std::string i = testing::ReadFile(base + ".sqi");
  // Rewrites the hash of the third record (index 2), the one the set is on.
  testing::Put32(&i, 2 * 12 + 8, 12345);  // another program rewrote the entry
  testing::WriteFile(base + ".sqi", i);
  std::string d = testing::ReadFile(base + ".sqd");
  set.Delete();
  // Since the entry on disk no longer matches what was read, Delete leaves both files byte for
  // byte as they were.
  EXPECT_EQ(testing::ReadFile(base + ".sqd"), d);
  EXPECT_EQ(testing::ReadFile(base + ".sqi"), i);
  EXPECT_EQ(set.RecordCount(), 12);
}

TEST(SquishWrite, OtherWritersAreSeenAfterReopen) {
  TTempDir dir;
  std::string base = testing::CopyBase(dir, "talk", {".sqd", ".sqi"});
  TSquishBase reader;
  reader.SetPath(base);
  reader.Open();
  ASSERT_EQ(reader.RecordCount(), 12);

  TSquishBase tosser;
  tosser.SetPath(base);
  tosser.Open();
  tosser.Insert();
  tosser.SetFieldAsString("From", "Tosser");
  tosser.SetFieldAsString("To", "All");
  tosser.SetFieldAsString("Text", "fresh\r");
  tosser.Post();

  // The reader still has the 12 records it read at Open.
  EXPECT_EQ(reader.RecordCount(), 12);  // the open reader keeps its view...
  reader.MoveTo(12, true);
  EXPECT_EQ(reader.RecordError(), "");
  EXPECT_TRUE(reader.FilesChanged());  // ...but can tell it is stale
  reader.Close();
  reader.Open();
  EXPECT_EQ(reader.RecordCount(), 13);
  reader.Last();
  EXPECT_EQ(reader.FieldAsString("From"), "Tosser");
  EXPECT_EQ(reader.GetMsgNo(12), 13u);
  // Finds message 13 and moves to its record.
  EXPECT_TRUE(reader.FindByMsgNom(13));
  EXPECT_EQ(reader.RecNo(), 13);
  CheckSquish(base);
}

TEST(SquishWrite, InterleavedWritersSeeEachOther) {
  // Every post starts from the header and index on disk, so two writers
  // taking turns (a tosser and a second process) keep one consistent base.
  TTempDir dir;
  std::string base = dir / "shared";
  TSquishBase a, b;
  for (TSquishBase* s : {&a, &b}) {
    testing::NoRecoding(*s);
    s->SetPath(base);
    s->Open();
  }
  for (int k = 0; k < 60; ++k) {
    // Writer b makes the posts with k % 3 == 2 (2, 5, ... 59) and a makes the rest.
    TSquishBase& w = k % 3 == 2 ? b : a;
    w.Insert();
    w.SetFieldAsString("From", std::string(k % 3 == 2 ? "B" : "A") + std::to_string(k));
    w.SetFieldAsString("To", "All");
    w.SetFieldAsString("Text", std::string(static_cast<size_t>(k) * 7, 'x'));
    w.Post();
    // Ten deletes happen at k = 9, 19, ... 59, one first record each time, leaving 60 - 6 = 54.
    if (k % 10 == 9) {  // and one deletes now and then
      b.First();
      b.Delete();
    }
  }
  auto layout = CheckSquish(base);
  EXPECT_EQ(layout.messages.size(), 54u);
  TSquishBase r;
  testing::NoRecoding(r);
  r.SetPath(base);
  r.Open();
  ASSERT_EQ(r.RecordCount(), 54);
  r.Last();
  // Post 59 is by B, and its delete takes the first record, so B59 stays last with number 60.
  EXPECT_EQ(r.FieldAsString("From"), "B59");
  EXPECT_EQ(r.GetMsgNo(53), 60u);
}

TEST(SquishHashTest, MatchesTheIndexOfAnotherWriter) {
  TTempDir dir;
  std::string base = testing::CopyBase(dir, "talk", {".sqd", ".sqi"});
  TSquishBase set;
  testing::NoRecoding(set);
  set.SetPath(base);
  set.Open();
  std::string i = testing::ReadFile(base + ".sqi");
  for (set.First(); !set.Eof(); set.Next())
    EXPECT_EQ(SquishHash(set.FieldAsString("To")), Get32(i, static_cast<size_t>(set.RecNo() - 1) * 12 + 8))
        << set.RecNo();
  // The hash ignores letter case.
  EXPECT_EQ(SquishHash("IVAN petrov"), SquishHash("Ivan Petrov"));
  // The top bit of the hash is clear even for a name of forty 0xFF bytes.
  EXPECT_EQ(SquishHash(std::string(40, '\xFF')) & 0x80000000u, 0u);
  EXPECT_EQ(SquishHash(""), 0u);
  CheckSquish(base);  // the other writer's base passes the same check
}

// ------------------------------------------------------------ damaged bases

TEST(SquishDamaged, DamagedMessagesAreReportedAndSkipped) {
  struct Case {
    const char* what;
    std::function<void(std::string& sqd, std::string& sqi)> damage;
    std::vector<int> bad;  // 1-based records that must fail
  };
  // Each case damages exactly one record, named by its 1-based number, e.g. 4 * 12 is the offset
  // field of record 5, and Get32(i, 12) is record 2's frame offset.
  const Case cases[] = {
      {"truncated .sqd", [](std::string& d, std::string&) { d.resize(d.size() - 100); }, {12}},
      {"frame offset past the end",
       [](std::string&, std::string& i) { testing::Put32(&i, 4 * 12, 0xFFFFFF00u); }, {5}},
      {"frame offset inside the base header", [](std::string&, std::string& i) { testing::Put32(&i, 0, 100); }, {1}},
      {"bad frame identifier", [](std::string& d, std::string& i) { d[Get32(i, 12)] ^= 0x55; }, {2}},
      {"message length beyond the file",
       [](std::string& d, std::string& i) { testing::Put32(&d, Get32(i, 2 * 12) + 16, 0x7FFFFFF0u); }, {3}},
      {"control length beyond the message",
       [](std::string& d, std::string& i) { testing::Put32(&d, Get32(i, 6 * 12) + 20, 0xFFFFFFFFu); }, {7}},
      {"message without from and to names",
       [](std::string& d, std::string& i) {
         size_t at = Get32(i, 7 * 12) + 28;
         // Puts a NUL at the start of both name fields of record 8, at +4 and +40 in its message
         // header.
         d[at + 4] = d[at + 40] = '\0';
       },
       {8}},
      {"frame chain that loops",  // reading goes by the index, not the chain
       [](std::string& d, std::string& i) { testing::Put32(&d, Get32(i, 5 * 12) + 4, Get32(i, 0)); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    std::string base = testing::CopyBase(dir, "talk", {".sqd", ".sqi"});
    std::string d = testing::ReadFile(base + ".sqd"), i = testing::ReadFile(base + ".sqi");
    c.damage(d, i);
    testing::WriteFile(base + ".sqd", d);
    testing::WriteFile(base + ".sqi", i);
    TSquishBase set;
    set.SetPath(base);
    set.Open();
    // Damage inside the frames does not change the record count, which the index gives.
    ASSERT_EQ(set.RecordCount(), 12);
    std::vector<int> bad;
    for (set.First(); !set.Eof(); set.Next())
      if (!set.RecordError().empty()) {
        bad.push_back(set.RecNo());
        // A failed record reads as an empty subject, not as leftover or partial data.
        EXPECT_EQ(set.FieldAsString("Subj"), "");
      }
    EXPECT_EQ(bad, c.bad);
    // Read-ahead must skip the same damaged records as direct reads.
    testing::ExpectReadAheadAgrees(set);
    for (int n : c.bad) {
      TMsgHeaderInfo h;
      // ReadMsgHeader takes a 0-based index, and it must refuse every damaged record as well.
      EXPECT_FALSE(set.ReadMsgHeader(n - 1, h));
    }
  }
}

TEST(SquishDamaged, UnreadableBaseHeaderCannotOpen) {
  // Both an empty .sqd and one of 100 bytes, shorter than the 256-byte header, must fail to open.
  for (size_t keep : {0u, 100u}) {
    TTempDir dir;
    std::string base = testing::CopyBase(dir, "talk", {".sqd", ".sqi"});
    std::string d = testing::ReadFile(base + ".sqd");
    d.resize(keep);
    testing::WriteFile(base + ".sqd", d);
    TSquishBase set;
    set.SetPath(base);
    try {
      set.Open();
      FAIL() << "opened";
    } catch (const TCorvaneError& e) {
      // Both lengths give the same message, and the set stays closed.
      EXPECT_STREQ(e.what(), "Unable open base");
    }
    EXPECT_FALSE(set.Active());
  }
}

TEST(SquishDamaged, LoopingFreeChainFailsThePostNotTheProcess) {
  TTempDir dir;
  std::string base = testing::CopyBase(dir, "talk", {".sqd", ".sqi"});
  {
    TSquishBase set;
    set.SetPath(base);
    set.Open();
    set.MoveTo(2, true);
    set.Delete();
    set.MoveTo(2, true);
    // Record 2 is deleted twice, which frees two different frames (the original records 2 and 3)
    // and leaves 10 records.
    set.Delete();
  }
  // Two free frames; make the second point back to the first.
  std::string d = testing::ReadFile(base + ".sqd");
  uint32_t head = Get32(d, 112), tail = Get32(d, 116);
  ASSERT_NE(head, tail);
  // The tail's next link at +4 points back to the head, so the free chain loops.
  testing::Put32(&d, tail + 4, head);
  testing::WriteFile(base + ".sqd", d);

  TSquishBase set;
  set.SetPath(base);
  set.Open();
  set.Insert();
  set.SetFieldAsString("From", "X");
  set.SetFieldAsString("Text", std::string(5000, 'x'));  // fits no free frame: the walk must end
  EXPECT_THROW(set.Post(), TCorvaneError);
  // The failed Post leaves the set in insert state, and Cancel then leaves the base with its 10
  // records.
  EXPECT_EQ(set.State(), TDataSetState::dsInsert);
  set.Cancel();
  EXPECT_EQ(set.RecordCount(), 10);
}

}  // namespace
}  // namespace corvane
