#pragma once
// Mail to netmail: turns one received mail into FTN netmail messages, one per
// recipient, written together into one new outbound packet. Knows nothing of
// sockets; the SMTP gateway session calls it from SaveMsg.
//
// Recipients: the addresses of the first To:, CC: and BCC: header lines, then
// every envelope recipient (RCPT) that none of them named; one netmail per
// recipient, however often and in whatever form it is named (FTN addresses
// compare by their numbers, a name from the header wins over an empty one). An FTN recipient
// gets the netmail directly; any other goes to the Internet gate with the
// to-name "UUCP" and "To: <address>" and an empty line at the top of the text.
// When To: names several addresses (or CC: does), each netmail starts with
// one "To: name address" line per address, in header order, CC lines first.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/FTNMsg.h"
#include "comp/kwFTN/FTNPKT.h"
#include "comp/kwFTN/UsersCfg.h"

namespace corvane {

// The gateway settings the conversion reads (the SMTP server's properties).
struct TSmtpNetmailSettings {
  TCommonAddress FTNAddress;       // the system's own address
  std::string PktDir;              // folder of the packets
  std::string PostFlag;            // flag file touched after every packet; empty: none
  std::string PktOrigAddress;      // packet origin and Via address
  std::string TearLine;            // when not empty, every netmail's tear line
  std::string Origin;              // when not empty, every netmail's origin text
  std::string DefaultInternetGate; // empty: FTNAddress
  std::string RemoteRequest;       // header name asking for a read receipt
  std::string RemoteReadRequestFlags;  // appended to FLAGS for a read receipt
  bool ForceINTL = false;
  bool PlainFido = false;
  // Most netmails one mail becomes (header and envelope recipients together).
  size_t MaxRecipients = 100;
  // Most bytes the netmails of one mail may take in their packet.
  size_t MaxPacketSize = 64 * 1024 * 1024;
  char NameDelimiter = '.';  // stands for blanks in the local part of an FTN recipient

  // DefaultInternetGate, or the text of FTNAddress when that is empty.
  std::string GateAddress() const;
};

// The name an FTN recipient goes by: the name given with the address, else
// its local part with `delimiter` and "_" turned back into blanks
// ("Walter_Mitty@f889.n5040.z2.fidonet.org" is Walter Mitty). Internet
// recipients keep the name given.
std::string RecipientName(const TCommonAddress& a, char delimiter);

// How many addresses FillAdrList would append (the commas of the first
// matching line, plus one), without making them.
size_t CountAdrList(const std::vector<std::string>& header_lines, const std::string& prefix);

// Appends to `list` the addresses of the first header line that begins with
// `prefix` (case-insensitive), split at commas, last one first.
void FillAdrList(std::vector<TCommonAddress>& list, const std::vector<std::string>& header_lines,
                 const std::string& prefix);

// The Via kludge value of a netmail written at `now` (local time) by a
// node whose local time is UTC + `utc_offset_hours`.
std::string FormatVia(const std::string& pkt_orig_address, std::time_t now, int utc_offset_hours);

// Local time minus UTC at `now`, whole hours (UTC+3 gives 3).
int LocalUtcOffsetHours(std::time_t now);

class TSmtpNetmail {
 public:
  // `sender`: the logged-in user (or the system's address); its address is
  // the origin of every netmail, its ReplyAddr/ReplyTo become REPLYADDR/REPLYTO.
  TSmtpNetmail(const TSmtpNetmailSettings& settings, const TUserInfo& sender);

  // Builds the netmails of one mail, split into its unfolded header lines
  // and its body (CR LF lines; already in the base's code page), for the
  // header recipients and the envelope. Entries of `envelope` named by a
  // header are removed from it. Throws TCorvaneError (kInvalidArgument) for
  // a header line without ":", for more than MaxRecipients recipients and
  // for netmails that would pass MaxPacketSize together; nothing is written
  // then.
  std::vector<std::unique_ptr<TFTNMsg>> Build(const std::vector<std::string>& header_lines,
                                              std::string body,
                                              std::vector<TCommonAddress>& envelope,
                                              std::time_t now);

  // Fills one netmail for `recipient` around the body it already holds.
  void InitMsg(TFTNMsg& msg, const std::vector<std::string>& header_lines, const TCommonAddress& recipient,
               std::time_t now);

  // Writes `msgs` into one new packet in PktDir, then touches PostFlag (when
  // set). Returns the packet's path. A packet that cannot be written
  // completely is removed and the error passed on; a flag file that cannot
  // be made is only reported through `flag_error` (the mail is stored).
  std::string Write(std::vector<std::unique_ptr<TFTNMsg>> msgs, std::string* flag_error);

 private:
  const TSmtpNetmailSettings& settings_;
  const TUserInfo& sender_;
};

}  // namespace corvane
