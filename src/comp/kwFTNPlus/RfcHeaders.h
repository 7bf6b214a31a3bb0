#pragma once
// Conversion of the RFC header block of a posted article or a received mail
// into the fields and kludges of an FTN message. Used by NNTP posting
// (echomail) and by SMTP (netmail); both hand over header lines already
// unfolded (one header per line, without line ends) and already decoded into
// the base's code page by DecodeForFtn.
//
// ApplyRfcHeaders(msg, lines, gate, plain, identity) walks `lines` in order
// (empty lines are skipped). NUL, ^A, CR and LF in a line become blanks
// first, so that no value can end its kludge or plant another one.
//  - A line without ":" throws TCorvaneError("Invalid Message header!",
//    ErrorKind::kInvalidArgument). `msg` may then be partly filled; callers
//    drop it. name = text up to and including the first ":", value = the rest
//    trimmed of blanks.
//  - MIME-Version:, Content-Type: (also with `plain`): kludge "RFC-<name>".
//  - References:  REPLY: = MessageIdToMsgId(value); unless plain also
//                 RFC-References:.
//  - From:        from name = the address's name, else its user part. With an
//                 identity: origin address = the identity's address, and its
//                 ReplyAddr/ReplyTo (when not empty) become REPLYADDR:/REPLYTO:.
//                 Without: REPLYTO: = gate + " UUCP" and REPLYADDR: = the RFC
//                 form of the address, FTN or not; the origin address is
//                 left as the caller set it (the node's own).
//  - To:          to name = the address's name, else its user part.
//  - X-Comment-To: to name = value, only while the to name is empty or "All".
//  - X-FTN-Origin: origin text = value.
//  - Subject:     the subject. One longer than 72 bytes is cut to 71 and
//                 stands whole, as "Subject: ..." and an empty line, at the
//                 top of the body.
//  - Then for every line except MIME-Version/Content-Type: X-Newsreader: and
//    X-Mailer: become the tear line; unless plain, every other header except
//    Newsgroups:, Date:, Lines:, Subject: becomes the kludge "RFC-<name>".
//  - Without X-Newsreader: and X-Mailer:, User-Agent: is the tear line.
//  - An identity with a user name (a logged-in user) gives the from name,
//    whatever From: says.
// Repeated headers overwrite: the kludge keeps the last value.
//
// Neither the message's kludges MSGID/PID nor its destination are touched;
// those are the caller's.
#include <string>
#include <string_view>
#include <vector>

#include "comp/kwFTN/FTNMsg.h"
#include "comp/kwFTN/UsersCfg.h"
#include "text/MimeDecode.h"
#include "text/Recode.h"

namespace corvane {

// true when `line` begins with `name`, compared without regard to case over
// the length of `name`.
bool HeaderIs(const std::string& line, const std::string& name);

// FTN MSGID text of an RFC Message-ID: "<serial@host>" with host in RFC form
// (p1.f2.n3.z4) gives "4:3/2.1 serial" (see TCommonAddress).
std::string MessageIdToMsgId(const std::string& message_id);

// The code page of the message bases and of every text the gateway writes.
inline constexpr std::string_view kBaseCharset = "ibm866";

// A posted article or a received mail, as the client sent it (unfolded
// header lines, the text after them), made ready for ApplyRfcHeaders and the
// message body: encoded words, transfer encodings, charsets and MIME parts
// decoded into kBaseCharset (text that names no charset is in the client's,
// by `client_mode`), then every 0x8D made "H" (old readers take 0x8D for a
// soft line break) and NUL bytes dropped from the text. A plain body is
// worked on in its own memory and handed on.
TDecodedMessage DecodeForFtn(const std::vector<std::string>& header_lines, std::string body,
                             TTranslitMode client_mode);

// Adds the "CHRS: CP866 2" kludge when a name, the subject, the body, the
// tear line, the origin or a kludge holds 8-bit text.
void MarkCodePage(TFTNMsg& msg);

// `identity` may be null (an anonymous NNTP post).
// The line with NUL, ^A, CR and LF made blanks.
std::string CleanHeaderLine(std::string_view line);

void ApplyRfcHeaders(TFTNMsg& msg, const std::vector<std::string>& lines,
                     const std::string& gate, bool plain, const TUserInfo* identity);

}  // namespace corvane
