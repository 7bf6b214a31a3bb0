#pragma once
// Reading type 2+ packets (the inspection side: corvane-tool and tests).
// The reader is bounded: every field is checked against the bytes left, and
// a damaged message raises a corruption error naming it and its offset,
// after the messages before it were delivered.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comp/kwFTN/FTNPKT.h"
#include "comp/kwFTN/Kludges.h"

namespace corvane {

struct TPackedMsg {
  uint16_t OrigNode = 0;
  uint16_t DestNode = 0;
  uint16_t OrigNet = 0;
  uint16_t DestNet = 0;
  uint16_t Attr = 0;
  uint16_t Cost = 0;
  std::string DateTime;  // the date field up to its NUL
  std::string ToName;
  std::string FromName;
  std::string Subject;
  std::string Text;  // the message text up to (not including) its NUL
};

// The parts of a message text as the packet writer lays them out.
struct TMsgTextParts {
  // Leading ^A lines and a first "AREA:" line, then the trailing SEEN-BY and
  // ^A lines (Via, PATH), in text order. "AREA:TAG" gives ("AREA:", "TAG").
  std::vector<TKludge> Kludges;
  std::vector<std::string> Body;  // the lines between kludges and tear line
  bool HasTear = false;
  std::string Tear;        // text after "--- "
  std::string OriginLine;  // the whole " * Origin: ..." line, empty if none
};
// Lines are split at CR (a CR LF pair counts as one break).
TMsgTextParts SplitMsgText(std::string_view text);

class TPktReader {
 public:
  // Throws a corruption error when the data cannot hold a packet header.
  explicit TPktReader(std::string data);
  static TPktReader FromFile(const std::string& path);
  // A reader over bytes the caller keeps alive and unchanged while reading
  // (the packet writer checks what it built without a copy).
  static TPktReader Borrowing(std::string_view data);

  const TPacketHeader& Header() const { return header_; }
  // The next message: true and *msg filled; false at the end-of-packet
  // marker. Throws TCorvaneError (kCorruption) for a damaged message or a
  // packet that ends without its marker.
  // Without `with_text` the text is checked but not copied (msg->Text is
  // left empty).
  bool Next(TPackedMsg* msg, bool with_text = true);
  size_t MessagesRead() const { return count_; }

 private:
  TPktReader() = default;
  void ReadHeader();
  std::string_view Data() const { return borrowed_.data() ? borrowed_ : std::string_view(owned_); }

  std::string owned_;
  std::string_view borrowed_;
  size_t pos_ = 0;
  size_t count_ = 0;
  bool done_ = false;
  TPacketHeader header_;
};

}  // namespace corvane
