#pragma once
// Decoding of posted articles and received mail into plain text of one
// charset: what NNTP POST and SMTP DATA both hand to the FTN side.
//
//   TMimeDecoder dec("koi8-r", "ibm866");  // the user's charset, the base's
//   TDecodedMessage m = dec.Decode(header_lines, body);
//   // m.Headers: Subject, From, To, Cc, Reply-To and X-Comment-To with their
//   //   RFC 2047 encoded words decoded; every header in "ibm866".
//   // m.Body: the text/plain text (or the text of a text/html one) in
//   //   "ibm866", CR LF lines; other parts as "[attachment ...]" lines.
//
// Text that names no charset is taken to be in the fallback charset, as
// are 8-bit bytes written raw into headers of a message whose top-level
// Content-Type names none. A character the target lacks becomes a close
// form or "?" (see text/Charset.h); no byte is copied raw across charsets.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Quoted-printable body text (RFC 2045 6.7): "=XX" decoded, soft line breaks
// ("=" at the end of a line) removed; a "=" that starts neither stays as it is.
std::string DecodeQuotedPrintable(std::string_view text);

// Base64 body text: line ends and other bytes outside the alphabet are
// skipped (RFC 2045 6.8), decoding stops at the first "=".
std::string DecodeBase64Text(std::string_view text);

// format=flowed text (RFC 3676), CR LF or LF lines: space-stuffing removed,
// flowed lines joined with the next line of the same quote depth into one
// line; with `delsp` the blank that marks a flowed line is removed too.
// Quoted lines come out as ">" per level and one blank. CR LF lines.
std::string UnflowText(std::string_view text, bool delsp);

// The text of an HTML document (UTF-8 in and out): tags removed, script and
// style dropped, line breaks for <br>, paragraphs, list items, table rows
// and headings, blanks collapsed, character references decoded. CR LF lines.
std::string HtmlToText(std::string_view html);

// One parameter of a structured header value such as Content-Type
// ("text/plain; charset=\"utf-8\"") by name, any case; RFC 2231 forms
// (name*=charset'lang'%XX, name*0=, name*1*= ...) are joined and decoded to
// bytes of `*charset` (set to the charset they name, or left alone). "" when
// absent.
std::string MimeParameter(std::string_view value, std::string_view name, std::string* charset = nullptr);

struct TDecodedMessage {
  std::vector<std::string> Headers;  // "Name: value", unfolded, target charset
  std::string Body;                  // target charset, CR LF lines
  // Whether text was taken from a MIME structure (Content-Type or
  // Content-Transfer-Encoding present).
  bool Mime = false;
};

class TMimeDecoder {
 public:
  // Charsets by any label CanonicalCharset (text/Charset.h) knows; an
  // unknown fallback is taken as us-ascii.
  TMimeDecoder(std::string_view fallback_charset, std::string_view target_charset);

  // Decodes the RFC 2047 encoded words of one header value (B and Q, any
  // case, blanks between adjacent words dropped); the text around them is
  // in `raw_charset` (empty: the fallback charset). Result in the target.
  std::string DecodeHeaderValue(std::string_view value, std::string_view raw_charset = {}) const;

  // `headers`: the unfolded header lines of the message; `body`: the text
  // after the empty line.
  TDecodedMessage Decode(const std::vector<std::string>& headers, std::string_view body) const;
  // Decode of a body the caller gives up: a body that is not MIME is
  // recoded in its own memory and handed on (a large mail is not held
  // twice).
  TDecodedMessage DecodeOwned(const std::vector<std::string>& headers, std::string body) const;

  const std::string& Target() const { return target_; }

 private:
  struct TPart;
  void WalkPart(const TPart& part, int depth, std::string* out) const;
  void AppendText(const TPart& part, std::string* out) const;
  std::string ToTarget(std::string_view text, std::string_view charset) const;
  // DecodeHeaderValue; in an address header (`address`) a ",", "<" or ">"
  // of a decoded word becomes a blank, so that a name cannot split the
  // address list or pass for an address.
  std::string DecodeWords(std::string_view value, std::string_view raw_charset, bool address) const;

  std::string fallback_;
  std::string target_;
};

}  // namespace corvane
