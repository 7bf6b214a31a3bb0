// Decoding posted articles and mail into code page 866 text: encoded words,
// transfer encodings, charsets, format=flowed, multipart and HTML.
#include "text/MimeDecode.h"

#include <gtest/gtest.h>

#include "text/Encoders.h"

namespace corvane {
namespace {

using Lines = std::vector<std::string>;

// "Привет" in the charsets the tests use (this file is UTF-8).
const std::string kUtf8 = "Привет";
const std::string k866 = "\x8F\xE0\xA8\xA2\xA5\xE2";
const std::string kKoi = "\xF0\xD2\xC9\xD7\xC5\xD4";
const std::string k1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
const std::string k88595 = "\xBF\xE0\xD8\xD2\xD5\xE2";

// Quoted-printable hex digits of either case decode. "=" before CR LF is a soft break even with
// blanks between them, a trailing "=" is dropped, and "=ZZ" stays as written. Base64 skips line
// breaks, and empty input gives empty output.
TEST(MimeDecode, TransferEncodings) {
  struct Case {
    std::string in, out;
  };
  const Case qp[] = {
      {"=D0=9F=d1=80", "\xD0\x9F\xD1\x80"},
      {"soft=\r\nbreak=  \r\nhere\r\n", "softbreakhere\r\n"},
      {"a = b =3D c=", "a = b = c"},
      {"=ZZ", "=ZZ"},
  };
  for (const Case& c : qp) EXPECT_EQ(DecodeQuotedPrintable(c.in), c.out) << c.in;
  EXPECT_EQ(DecodeBase64Text("0J/R\r\ngNC4\r\n0LLQtdGC\r\n"), kUtf8);
  EXPECT_EQ(DecodeBase64Text("YWJj\nZA==\n"), "abcd");
  EXPECT_EQ(DecodeBase64Text(""), "");
}

// A line ending in a blank joins the next; with delsp that blank is removed too. Leading
// space-stuffing goes, the "-- " signature line never joins, quoted lines join only with lines of
// the same depth, and a flowed last line keeps its blank.
TEST(MimeDecode, FlowedTextIsRejoined) {
  struct Case {
    std::string in;
    bool delsp;
    std::string out;
  };
  const Case cases[] = {
      {"This is one \r\nparagraph.\r\nNext line.\r\n", false, "This is one paragraph.\r\nNext line.\r\n"},
      {"Word\xD0\x9F \r\nsplit\r\n", true, "Word\xD0\x9Fsplit\r\n"},
      // space-stuffing removed; the signature separator is not flowed
      {" From me \r\n >not a quote\r\n-- \r\nsig\r\n", false, "From me >not a quote\r\n-- \r\nsig\r\n"},
      // quoted paragraphs join within their depth only
      {"> quoted \r\n> text\r\n>> deeper \r\n>> more\r\nreply\r\n", false,
       "> quoted text\r\n>> deeper more\r\nreply\r\n"},
      {">\r\n", false, ">\r\n"},
      {"last flowed \r\n", false, "last flowed \r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnflowText(c.in, c.delsp), c.out) << c.in;
}

// Head, style, title, script and comments are dropped, and runs of whitespace fold to one blank. p
// ends with a blank line, br with CR LF, and li starts with "* ". Named and numeric entities
// decode, numeric ones into UTF-8; unknown entities and a bare & stay. Non-empty output ends in CR
// LF.
TEST(MimeDecode, HtmlBecomesText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<html><head><style>p{color:red}</style><title>t</title></head><body><p>Hello,\n   <b>world</b>!</p>"
       "<p>Line&nbsp;two<br>three &amp; &lt;four&gt; &#1055;&#x440;</p><script>x()</script></body></html>",
       "Hello, world!\r\n\r\nLine two\r\nthree & <four> \xD0\x9F\xD1\x80\r\n"},
      {"<ul><li>one</li><li>two</li></ul><!-- <p>hidden</p> -->", "* one\r\n* two\r\n"},
      {"&bogus; a&b", "&bogus; a&b\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlToText(c.in), c.out) << c.in;
}

// Names match in any case, and quoted values lose their backslash escapes. A missing parameter
// gives empty. An RFC 2231 value is percent-decoded, with its charset handed back through the
// third argument, and numbered continuations are joined in order.
TEST(MimeDecode, Parameters) {
  std::string cs;
  EXPECT_EQ(MimeParameter("text/plain; charset=\"UTF-8\"; format=flowed", "charset"), "UTF-8");
  EXPECT_EQ(MimeParameter("text/plain; CHARSET=koi8-r", "charset"), "koi8-r");
  EXPECT_EQ(MimeParameter("multipart/mixed; boundary=\"a;b \\\"c\"", "boundary"), "a;b \"c");
  EXPECT_EQ(MimeParameter("text/plain", "charset"), "");
  EXPECT_EQ(MimeParameter("attachment; filename*=utf-8''%D0%9F.txt", "filename", &cs), "\xD0\x9F.txt");
  EXPECT_EQ(cs, "utf-8");
  EXPECT_EQ(MimeParameter("attachment; filename*0*=utf-8''%D0%9F; filename*1=.pdf", "filename"), "\xD0\x9F.pdf");
}

// The first constructor argument is the charset assumed for raw 8-bit text, the second the output
// charset. B and Q match in any case, _ in Q is a blank, and a language after * is ignored.
// Adjacent words are joined before conversion, so a character split across them survives. An "X"
// encoding and an unmatched =? ?= stay literal.
TEST(MimeDecode, EncodedWordsInEveryCharset) {
  TMimeDecoder dec("koi8-r", "ibm866");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"=?UTF-8?B?" + Base64Encode(kUtf8) + "?=", k866},
      {"=?utf-8?b?" + Base64Encode(kUtf8) + "?=", k866},
      {"=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82_!?=", k866 + " !"},
      {"=?windows-1251?B?" + Base64Encode(k1251) + "?=", k866},
      {"=?KOI8-R?Q?" + std::string("=F0=D2=C9=D7=C5=D4") + "?=", k866},
      {"=?koi8-u?B?" + Base64Encode(kKoi) + "?=", k866},
      {"=?iso-8859-5?B?" + Base64Encode(k88595) + "?=", k866},
      {"=?IBM866?B?" + Base64Encode(k866) + "?=", k866},
      {"=?iso-8859-15?Q?caf=E9?=", "cafe"},
      {"=?UTF-8*ru?B?" + Base64Encode(kUtf8) + "?=", k866},
      // adjacent words join, even when a character is split between them
      {"=?UTF-8?B?" + Base64Encode(kUtf8.substr(0, 3)) + "?=\t =?UTF-8?B?" + Base64Encode(kUtf8.substr(3)) + "?=",
       k866},
      {"Re: =?UTF-8?B?" + Base64Encode(kUtf8) + "?= and more", "Re: " + k866 + " and more"},
      // not words: kept as they are
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"a =? b ?= c", "a =? b ?= c"},
      // raw 8-bit text is in the writer's charset
      {kKoi + " =?UTF-8?B?" + Base64Encode(kUtf8) + "?=", k866 + " " + k866},
      // what CP866 lacks gets a close form, never raw bytes
      {"=?UTF-8?B?" + Base64Encode("\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC") + "?=", "\"q\" EUR"},
  };
  for (const Case& c : cases) EXPECT_EQ(dec.DecodeHeaderValue(c.in), c.out) << c.in;
}

// Without MIME, and when a us-ascii or unknown label sits on 8-bit text, the body is read in the
// user's charset. In multipart the preamble and epilogue are dropped, plain text wins over HTML in
// alternative, and a part with no headers is text. Each attachment becomes one line with its name
// (or its type when unnamed) and its decoded size.
TEST(MimeDecode, BodiesAsClientsSendThem) {
  struct Case {
    const char* what;
    Lines headers;
    std::string body;
    std::string text;  // expected CP866
  };
  // 12345 bytes make the attachment line show a thousands separator; "1 byte" in the last case
  // shows the singular.
  const std::string pdf(12345, '\x07');
  const Case cases[] = {
      {"no MIME: the user's charset", {"Subject: s"}, kKoi + "\r\n", k866 + "\r\n"},
      {"utf-8 8bit", {"Content-Type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: 8bit"},
       kUtf8 + "\r\nline 2\r\n", k866 + "\r\nline 2\r\n"},
      {"utf-8 quoted-printable", {"Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"},
       "=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82=\r\n!\r\n", k866 + "!\r\n"},
      {"utf-8 base64", {"Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64"},
       Base64Encode(kUtf8 + "\n2\n") + "\r\n", k866 + "\r\n2\r\n"},
      {"windows-1251", {"Content-Type: text/plain; charset=windows-1251"}, k1251 + "\r\n", k866 + "\r\n"},
      {"us-ascii label on 8-bit text", {"Content-Type: text/plain; charset=us-ascii"}, kKoi + "\r\n", k866 + "\r\n"},
      {"unknown charset label", {"Content-Type: text/plain; charset=x-unknown"}, kKoi + "\r\n", k866 + "\r\n"},
      {"flowed delsp", {"Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes"},
       "\xD0\x9F\xD1\x80\xD0\xB8 \r\n\xD0\xB2\xD0\xB5\xD1\x82\r\n", k866 + "\r\n"},
      {"mixed with an attachment",
       {"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"XyZ\""},
       "This is a multi-part message in MIME format.\r\n--XyZ\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + kUtf8 + "\r\n\r\n"
       "--XyZ\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
       "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64Encode(pdf) + "\r\n--XyZ--\r\nepilogue\r\n",
       k866 + "\r\n\r\n[attachment report.pdf, 12,345 bytes, not carried]\r\n"},
      {"alternative inside mixed, attachment named in UTF-8",
       {"Content-Type: multipart/mixed; boundary=outer"},
       "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
       "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n"
       "--inner\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82\r\n--inner--\r\n"
       "--outer\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename*=UTF-8''%D0%9F.png\r\n\r\n"
       "abc\r\n--outer--\r\n",
       k866 + "\r\n\r\n[attachment \x8F.png, 3 bytes, not carried]\r\n"},
      {"html only", {"Content-Type: text/html; charset=windows-1251"},
       "<html><body><p>" + k1251 + "</p><p>2</p></body></html>\r\n", k866 + "\r\n\r\n2\r\n"},
      {"an unnamed part and a text attachment",
       {"Content-Type: multipart/mixed; boundary=b"},
       "--b\r\n\r\nplain\r\n--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nx\r\n--b--\r\n",
       "plain\r\n\r\n[attachment text/plain, 1 byte, not carried]\r\n"},
  };
  TMimeDecoder dec("koi8-r", "ibm866");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDecodedMessage m = dec.Decode(c.headers, c.body);
    EXPECT_EQ(m.Body, c.text);
  }
}

// Headers come back converted: encoded words are decoded, the charset parameter becomes ibm866 and
// the transfer encoding 8bit, to match the body now given. A line without a colon is kept. In To,
// the decoded comma and angle brackets each turn into a blank.
TEST(MimeDecode, HeadersTellWhatTheTextNowIs) {
  TMimeDecoder dec("windows-1251", "ibm866");
  TDecodedMessage m = dec.Decode(
      {"From: =?UTF-8?B?" + Base64Encode("Холли, Голд") + "?= <holly@example.com>",
       "To: =?UTF-8?Q?a,<b>?= <a@b>, c <c@d>",
       "Subject: " + kUtf8, "Organization: =?UTF-8?B?eA==?=", "Content-Type: text/plain; charset=utf-8",
       "Content-Transfer-Encoding: base64", "no colon"},
      Base64Encode("x"));
  // A decoded comma or bracket does not split the address list; the list's own do.
  EXPECT_EQ(m.Headers, (Lines{"From: \x95\xAE\xAB\xAB\xA8  \x83\xAE\xAB\xA4 <holly@example.com>",
                              "To: a  b  <a@b>, c <c@d>",
                              "Subject: " + k866, "Organization: =?UTF-8?B?eA==?=",
                              "Content-Type: text/plain; charset=ibm866", "Content-Transfer-Encoding: 8bit",
                              "no colon"}));
  EXPECT_EQ(m.Body, "x\r\n");
  // Without a charset named, raw 8-bit header text is in the writer's own.
  EXPECT_EQ(dec.Decode({"Subject: " + k1251}, "").Headers, Lines{"Subject: " + k866});
}

TEST(MimeDecode, HostileStructuresEndCleanly) {
  TMimeDecoder dec("koi8-r", "ibm866");
  std::string body;
  // Forty nested multiparts, each opening the next boundary and none closed; the decoded body must
  // still hold a multipart/mixed attachment line.
  for (int i = 0; i < 40; ++i)
    body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\r\n\r\n";
  TDecodedMessage m = dec.Decode({"Content-Type: multipart/mixed; boundary=b0"}, body);
  EXPECT_NE(m.Body.find("[attachment multipart/mixed"), std::string::npos);
  // No boundary, no closing boundary, nothing at all.
  EXPECT_EQ(dec.Decode({"Content-Type: multipart/mixed"}, "text").Body, "");
  EXPECT_EQ(dec.Decode({"Content-Type: multipart/mixed; boundary=q"}, "--q\r\n\r\nopen end").Body, "open end\r\n");
  EXPECT_EQ(dec.Decode({"Content-Transfer-Encoding: base64"}, "").Body, "");
  // Many unfinished words or unclosed scripts are read once, not once per opening.
  std::string words;
  // 100000 encoded-word openings that never close must come back unchanged, and 100000 unclosed
  // script tags give no text.
  for (int i = 0; i < 100000; ++i) words += "=?x?Q?a ";
  EXPECT_TRUE(dec.DecodeHeaderValue(words) == words);
  std::string scripts;
  for (int i = 0; i < 100000; ++i) scripts += "<script>";
  EXPECT_EQ(HtmlToText(scripts), "");
}

}  // namespace
}  // namespace corvane
