#pragma once
// Conversion of the RFC header block of a posted article or a received mail
// into the fields and kludges of an FTN message. Used by NNTP posting
// (echomail) and by SMTP (netmail); both hand over header lines already
// unfolded (one header per line, without line ends) and already recoded into
// the base's code page.
//
// ApplyRfcHeaders(msg, lines, gate, plain, identity) walks `lines` in order
// (empty lines are skipped):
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
//                 Without: an FTN From becomes the origin address; an
//                 Internet one gives REPLYTO: = gate + " UUCP" and
//                 REPLYADDR: = the RFC form of the address.
//  - To:          to name = the address's name, else its user part.
//  - X-Comment-To: to name = value, only while the to name is empty or "All".
//  - X-FTN-Origin: origin text = value.
//  - Subject:     the subject; koi8-r encoded words (B or Q) are decoded and
//                 recoded to code page 866. A subject longer than 72 bytes
//                 is cut to 71 and stands whole, as "Subject: ..." and an
//                 empty line, at the top of the body.
//  - Then for every line except MIME-Version/Content-Type: X-Newsreader: and
//    X-Mailer: become the tear line; unless plain, every other header except
//    Newsgroups:, Date:, Lines:, Subject: becomes the kludge "RFC-<name>".
// Repeated headers overwrite: the kludge keeps the last value.
//
// Neither the message's kludges MSGID/PID nor its destination are touched;
// those are the caller's.
#include <string>
#include <vector>

#include "comp/kwFTN/FTNMsg.h"
#include "comp/kwFTN/UsersCfg.h"

namespace corvane {

// true when `line` begins with `name`, compared without regard to case over
// the length of `name`.
bool HeaderIs(const std::string& line, const std::string& name);

// FTN MSGID text of an RFC Message-ID: "<serial@host>" with host in RFC form
// (p1.f2.n3.z4) gives "4:3/2.1 serial" (see TCommonAddress).
std::string MessageIdToMsgId(const std::string& message_id);

// Decodes the koi8-r encoded words of a header value (RFC 2047, B and Q
// forms; blanks between two encoded words dropped) and recodes them to code
// page 866; other text stays as it is.
std::string DecodeKoi8Subject(const std::string& value);

// `identity` may be null (an anonymous NNTP post).
void ApplyRfcHeaders(TFTNMsg& msg, const std::vector<std::string>& lines,
                     const std::string& gate, bool plain, const TUserInfo* identity);

}  // namespace corvane
