#pragma once
// The two encoders of the mail gateway: uuencoded file attachments appended
// to a message text, and base64 decoding of SMTP AUTH arguments.
#include <istream>
#include <string>
#include <string_view>

namespace corvane {

// Appends "\r\nbegin 666 NAME\r\n", the uuencoded content of the file and
// "end" (no line end after it) to *text. NAME is the file-name part of
// `file_name` (folders stripped at "/" or "\"). Nothing is appended when the
// file cannot be opened.
void IncludeAttachAsUUE(std::string* text, const std::string& file_name);
// The same for a file already read: NAME is `base` as given.
void AppendAttachAsUUE(std::string* text, std::string_view base, std::string_view content);

// The uuencoded lines of the stream's remaining content: 45 bytes per line,
// a length character first, each line ended by LF; the last line is the
// empty line "`". Zero 6-bit values are written as "`".
std::string UUEncodeFile(std::istream& in);
std::string UUEncode(std::string_view data);

// Decodes base64 ("=" padding; a final group may also come unpadded). Any
// byte outside the alphabet, a misplaced "=" or a dangling single character
// gives the empty result.
std::string Base64Decode(std::string_view text);

// Standard base64 with "=" padding (tests and the SMTP client side).
std::string Base64Encode(std::string_view data);

}  // namespace corvane
