#pragma once
// Helpers of the message-base tests: file copies and byte edits of damaged
// bases, in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TestTempDir.h"
#include "comp/kwFTN/bases/FTNDataSet.h"

namespace corvane::testing {

using TTempDir = corvane::test::TTempDir;

inline std::string Fixture(const std::string& rel) { return std::string(CORVANE_FIXTURES) + "/" + rel; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies fixture files base.<ext> for every extension into dir.
inline std::string CopyBase(const TTempDir& dir, const std::string& name, std::initializer_list<const char*> exts) {
  for (const char* ext : exts) {
    std::filesystem::copy_file(Fixture("bases/" + name + ext), dir / (name + ext));
    std::filesystem::permissions(dir / (name + ext), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
  }
  return dir / name;
}

inline void Put32(std::string* bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}
inline uint16_t Get16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Keeps texts as stored.
inline void NoRecoding(TFTNDataSet& set) {
  set.OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};
}

// A pass over the index that reads ahead gives what message-by-message
// reads give: the same fields, texts and errors, whatever the frames' order
// in the file and their sizes.
inline void ExpectReadAheadAgrees(const TFTNDataSet& set) {
  for (bool ids_only : {false, true}) {
    SCOPED_TRACE(ids_only ? "identifiers only" : "with text");
    TMsgHeaderInfo pass;
    pass.read_ahead = true;
    pass.ids_only = ids_only;
    pass.load_text = !ids_only;
    std::string pass_scratch;
    for (int i = 0; i < set.RecordCount(); ++i) {
      SCOPED_TRACE(i);
      TMsgHeaderInfo one;
      one.ids_only = ids_only;
      one.load_text = !ids_only;
      std::string scratch, error_one, error_pass;
      const bool ok_one = set.ReadMsgHeaderInto(i, one, scratch, &error_one);
      ASSERT_EQ(set.ReadMsgHeaderInto(i, pass, pass_scratch, &error_pass), ok_one);
      EXPECT_EQ(error_pass, error_one);
      if (!ok_one) continue;
      EXPECT_EQ(pass.msg_id, one.msg_id);
      EXPECT_EQ(pass.msgid, one.msgid);
      EXPECT_EQ(pass.reply, one.reply);
      if (ids_only) continue;
      EXPECT_EQ(pass.from, one.from);
      EXPECT_EQ(pass.subject, one.subject);
      EXPECT_EQ(pass.kludges, one.kludges);
      EXPECT_EQ(pass.written, one.written);
      EXPECT_EQ(pass.text_size, one.text_size);
      EXPECT_EQ(pass.text, one.text);
    }
  }
}

}  // namespace corvane::testing
