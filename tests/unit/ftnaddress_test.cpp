/*
 * Checks that TCommonAddress turns FTN texts (zone:net/node.point with an optional @domain, or the
 * pN.fN.nN.zN host form) and Internet texts (user@host with a name in quotes, angle brackets or
 * parentheses) into its fields, and how it prints them back. The table test parses each row,
 * compares every field, and calls GetAsString last because printing can change IsFTN. The other
 * tests cover the fixed printers, how a zero zone or net makes an address print as an Internet
 * one, Clear, and the binary TNetAddr form with its 16-bit truncation.
 */
#include "comp/kwFTN/FTNAddress.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// One row per text. as_string is what GetAsString returns when called after the fields have been
// checked.
struct TParseCase {
  const char* text;
  const char* name;
  const char* user;
  const char* host;
  const char* domain;
  uint32_t zone, net, node, point;
  bool is_ftn;
  const char* as_string;  // GetAsString afterwards
};

// In these rows a domain of "ftn" is not printed, while other domains are. "3:x/1" sets IsFTN but
// prints nothing because its net is 0. In the pN.fN.nN.zN form the user comes before "@", and the
// text after the zone becomes the host and the domain.
const TParseCase kParseCases[] = {
    {"", "", "", "", "", 0, 0, 0, 0, false, ""},
    {"2:5020/1042.7", "", "", "", "", 2, 5020, 1042, 7, true, "2:5020/1042.7"},
    {"2:5020/1042", "", "", "", "", 2, 5020, 1042, 0, true, "2:5020/1042"},
    {"Mary Smith <3:33/44.5@othernet>", "Mary Smith", "", "", "othernet", 3, 33, 44, 5, true,
     "3:33/44.5@othernet"},
    {"3:33/44 (Sysop)", "Sysop", "", "", "", 3, 33, 44, 0, true, "3:33/44"},
    {"3:33/44@othernet", "", "", "", "othernet", 3, 33, 44, 0, true, "3:33/44@othernet"},
    {"3:33/44@ftn", "", "", "", "ftn", 3, 33, 44, 0, true, "3:33/44"},
    // scanf stops at the first mismatch; later numbers stay 0
    {"3:33", "", "", "", "", 3, 33, 0, 0, true, "3:33/0"},
    {"3:x/1", "", "", "", "", 3, 0, 0, 0, true, ""},
    {"\"Joe Bloggs\" <joe@example.com>", "Joe Bloggs", "joe", "example.com", "", 0, 0, 0, 0,
     false, "joe@example.com (Joe Bloggs)"},
    {"joe@example.com (Joe)", "Joe", "joe", "example.com", "", 0, 0, 0, 0, false,
     "joe@example.com (Joe)"},
    {"Sysop@p0.f44.n33.z3", "", "Sysop", "", "", 3, 33, 44, 0, true, "3:33/44"},
    {"x@p5.f44.n33.z3.othernet", "", "x", "othernet", "othernet", 3, 33, 44, 5, true,
     "3:33/44.5@othernet"},
    {"p7.f44.n33.z3.fidonet.org", "", "", "fidonet.org", "fidonet.org", 3, 33, 44, 7, true,
     "3:33/44.7@fidonet.org"},
    // starts like the RFC form but gives zone 0: the whole text is the host
    {"joe@p4.f3.example", "", "joe", "p4.f3.example", "", 0, 0, 3, 4, false,
     "joe@p4.f3.example"},
    // zone set, net 0: still an Internet host
    {"p1.f2.n0.z3", "", "", "p1.f2.n0.z3", "", 3, 0, 2, 1, false, "p1.f2.n0.z3"},
    // The node form (no "p"), and letters in any case.
    {"Walter_Mitty@f889.n5040.z2.fidonet.org", "", "Walter_Mitty", "fidonet.org", "fidonet.org", 2, 5040, 889, 0,
     true, "2:5040/889@fidonet.org"},
    {"Sysop@F1.N5020.Z2.FidoNet.Org", "", "Sysop", "FidoNet.Org", "FidoNet.Org", 2, 5020, 1, 0, true,
     "2:5020/1@FidoNet.Org"},
    {"P1.f2.n3.z4.ftn", "", "", "ftn", "ftn", 4, 3, 2, 1, true, "4:3/2.1"},
    {"f2.n3.z4.ftn", "", "", "ftn", "ftn", 4, 3, 2, 0, true, "4:3/2"},
    // a node form cut short is an Internet host
    {"joe@f2.n3.example", "", "joe", "f2.n3.example", "", 0, 3, 2, 0, false, "joe@f2.n3.example"},
    {"  host.example  ", "", "", "host.example", "", 0, 0, 0, 0, false, "host.example"},
    {"Name <user@host", "Name", "user", "host", "", 0, 0, 0, 0, false, "user@host (Name)"},
    {"\"", "", "", "\"", "", 0, 0, 0, 0, false, "\""},
    // the text after ">" is dropped before the comment form is looked for
    {"\"Q\" <a@b> (Comment)", "Q", "a", "b", "", 0, 0, 0, 0, false, "a@b (Q)"},
};

TEST(CommonAddress, ParsesTextForms) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.text);
    TCommonAddress a(c.text);
    EXPECT_EQ(a.Name, c.name);
    EXPECT_EQ(a.User, c.user);
    EXPECT_EQ(a.Host, c.host);
    EXPECT_EQ(a.Domain, c.domain);
    EXPECT_EQ(a.Zone, c.zone);
    EXPECT_EQ(a.Net, c.net);
    EXPECT_EQ(a.Node, c.node);
    EXPECT_EQ(a.Point, c.point);
    EXPECT_EQ(a.IsFTN, c.is_ftn);
    EXPECT_EQ(a.GetAsString(), c.as_string);
  }
}

TEST(CommonAddress, PrintedForms) {
  // Each character of the name that is not a letter or digit becomes "_" in the local part ("Mary
  // Smith.Jr" gives "Mary_Smith_Jr"), and the name itself follows in parentheses.
  TCommonAddress a(3, 33, 44, 5, "Mary Smith.Jr", "othernet");
  EXPECT_EQ(a.GetAs4dString(), "3:33/44.5");
  EXPECT_EQ(a.GetAs5dString(), "3:33/44.5@othernet");
  EXPECT_EQ(a.GetAsRFCString(), "Mary_Smith_Jr@p5.f44.n33.z3.othernet (Mary Smith.Jr)");
  // High-bit bytes are not alphanumeric in the local part.
  TCommonAddress c(2, 5020, 1, 0, "\x88\xA2\xA0\xAD Ivanov");
  // The four high-bit bytes and the space become five underscores in the local part.
  EXPECT_EQ(c.GetAsRFCString(), "_____Ivanov@p0.f1.n5020.z2 (\x88\xA2\xA0\xAD Ivanov)");
  TCommonAddress d(2, 5020, 1, 0);
  // With no name there is no local part and no comment.
  EXPECT_EQ(d.GetAsRFCString(), "p0.f1.n5020.z2");

  TCommonAddress b("joe@example");
  EXPECT_EQ(b.GetAsRFCString(), "joe@example");
  b.User.clear();
  // With User empty, only the host is printed.
  EXPECT_EQ(b.GetAsRFCString(), "example");
}

// SetAsFTSStruct sets IsFTN, but printing with zone 0 gives "" and clears IsFTN. With net 0 only
// the name comment is left.
TEST(CommonAddress, ZoneOrNetZeroPrintsAsInternetAddress) {
  TCommonAddress a;
  TNetAddr n{0, 5020, 1, 0};
  a.SetAsFTSStruct(n);
  EXPECT_TRUE(a.IsFTN);
  EXPECT_EQ(a.GetAsString(), "");
  EXPECT_FALSE(a.IsFTN);
  TCommonAddress b(2, 0, 1, 0, "Sysop");
  EXPECT_EQ(b.GetAsString(), " (Sysop)");
  EXPECT_FALSE(b.IsFTN);
}

// Clear zeroes the numbers but leaves IsFTN set, so the 4D form prints as zeros.
TEST(CommonAddress, ClearKeepsIsFtn) {
  TCommonAddress a("2:5020/1");
  a.Clear();
  EXPECT_TRUE(a.IsFTN);
  EXPECT_EQ(a.Zone, 0u);
  EXPECT_EQ(a.GetAs4dString(), "0:0/0");
}

TEST(NetAddr, BinaryFormAndTruncation) {
  // The zone 0x12345 does not fit in 16 bits and keeps its low half, 0x2345; the node 0xFFFF fits.
  TCommonAddress a(0x12345, 5020, 0xFFFF, 7, "N", "dom");
  TNetAddr n = a.GetAsFTSStruct();
  EXPECT_EQ(n.Zone, 0x2345);
  char buf[TNetAddr::kSize];
  // EncodeTo writes kSize bytes. The first eight, the four numbers with the low byte first, are
  // compared, and decoding them gives the same struct back.
  n.EncodeTo(buf);
  EXPECT_EQ(std::string(buf, 8), std::string("\x45\x23\x9c\x13\xff\xff\x07\x00", 8));
  EXPECT_EQ(TNetAddr::DecodeFrom(buf), n);

  TCommonAddress b("joe@host (Joe)");
  b.Domain = "dom";
  // SetAsFTSStruct replaces the numbers and empties User and Host, while Name and Domain are kept.
  b.SetAsFTSStruct(n);
  EXPECT_EQ(b.Node, 0xFFFFu);
  EXPECT_EQ(b.Name, "Joe");
  EXPECT_EQ(b.Domain, "dom");
  EXPECT_TRUE(b.User.empty());
  EXPECT_TRUE(b.Host.empty());
}

}  // namespace
}  // namespace corvane
