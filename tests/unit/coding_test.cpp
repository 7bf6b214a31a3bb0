/*
 * Checks the little-endian fixed-width helpers and the bounds-checked TByteReader: encoded values
 * decode back to themselves, reads past the end throw TCorvaneError, and fixed text fields pad or
 * truncate.
 */
#include "platform/Coding.h"

#include <gtest/gtest.h>

namespace corvane {

TEST(Coding, EncodingOutputIsLittleEndian) {
  std::string s;
  PutFixed16(&s, 0x1234);
  PutFixed32(&s, 0x89abcdefu);
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s, std::string("\x34\x12\xef\xcd\xab\x89", 6));
  EXPECT_EQ(DecodeFixed16(s.data()), 0x1234);
  EXPECT_EQ(DecodeFixed32(s.data() + 2), 0x89abcdefu);
}

TEST(Coding, ReaderRefusesToReadPastTheEnd) {
  std::string s("\x01\x02\x03", 3);
  TByteReader r(s);
  EXPECT_EQ(r.Get16(), 0x0201);
  // Only one byte is left, so the 16-bit read throws, and the next Get8 still returns byte 3.
  EXPECT_THROW(r.Get16(), TCorvaneError);
  EXPECT_EQ(r.Get8(), 3);
  EXPECT_TRUE(r.AtEnd());
  TByteReader z(std::string_view("ab", 2));
  EXPECT_THROW(z.GetCString(10), TCorvaneError);
}

TEST(Coding, FixedTextFields) {
  std::string s;
  PutFixedText(&s, "abc", 5);
  PutFixedText(&s, "toolong", 3);
  EXPECT_EQ(s, std::string("abc\0\0too", 8));
  EXPECT_EQ(FixedText(s.data(), 5), "abc");
  EXPECT_EQ(FixedText(s.data() + 5, 3), "too");
}

}  // namespace corvane
