#pragma once
// One netmail of the POP3 mail drop rendered as a MIME mail message: the
// fixed headers (From, To, Subject, Message-ID, Date, References, Lines),
// every kludge as a header, trailing Via lines as X-Comment-Path headers, the
// body as format=flowed text, and a file attach as a base64 MIME part (or,
// when the sysop asks for it, appended in uuencoded form; a refused attach
// gets one line in the text saying why).
#include <cstdint>
#include <functional>
#include <string>

#include "comp/kwFTNPlus/AttachPolicy.h"

namespace corvane {

// The fields of a stored netmail that the rendering reads.
struct TNetmailRecord {
  std::string From;
  std::string To;
  std::string Subj;
  std::string Date;     // the stored FTS date text, sent as it is
  uint16_t Attr = 0;
  uint16_t OrigZone = 0, OrigNet = 0, OrigNode = 0, OrigPoint = 0;  // the sender, from the header
  uint16_t DestZone = 0, DestNet = 0, DestNode = 0;                 // the recipient (point: TOPT)
  std::string Kludges;  // the leading kludge lines (^A-led, CR separated)
  std::string Text;     // the body, CR (or CR LF) line ends
};

inline constexpr uint16_t kAttrFileAttached = 0x0010;

struct TNetmailRenderOptions {
  // Replaces every character that is not an ASCII letter or digit when the
  // sender mailbox is built from the sender's name.
  char NameDelimiter = '.';
  // Zone of a sender whose message names none (no INTL, zone 0 in the header).
  uint32_t DefaultZone = 0;
  // Turns a header text (From, To, Subject) into what the client gets:
  // recoded for the user and, where needed, written as an encoded word.
  std::function<std::string(const std::string&)> HeaderText;
  // The file a file-attach subject names, as the attach policy answers it
  // (see TAttachPolicy): attached when sent; otherwise the text gets one
  // line saying it was not attached and why. Unset: attaches are ignored.
  std::function<TAttachFile(const std::string& subject)> Attach;
  // The MIME charset the texts are in (they are recoded already).
  std::string Charset = "koi8-r";
  // Texts in UTF-8: flowed lines count code points.
  bool Utf8 = false;
  // The attach appended in uuencoded form, as older mail readers had it,
  // instead of a MIME part.
  bool AttachAsUUE = false;
};

// The message with CR LF line ends, ending with CR LF; no dot-stuffing.
// Header texts taken from the message's fields never carry CR, LF or NUL.
// A message without MSGID gets one made from its sender's address and a
// hash of its contents, so that its Message-ID is unique and stable and its
// sender mailbox has a host.
std::string RenderNetmail(const TNetmailRecord& rec, const TNetmailRenderOptions& options);

// The file-name part of a subject naming an attached file: the text after
// the last backslash, slash or colon.
std::string AttachFileName(const std::string& subj);

}  // namespace corvane
