/*
 * Builds type 2+ packets from the messages the object owns and writes them into the output folder.
 * TPacketHeader encodes and decodes the 58-byte header, and TFTNPKT holds that header, the folder
 * path and the messages. A write first claims a name through CreatePKTFile, which combines the
 * name counter with an exclusive create of a ".tmp" file. It then fills the TPktFile and checks
 * with CheckReadsBack that the bytes parse as the same number of messages. Only then does Commit
 * rename the file to ".pkt"; any throw before that lets the TPktFile destructor remove the claim.
 */
#include "comp/kwFTN/FTNPKT.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "comp/kwFTN/PktReader.h"
#include "platform/Coding.h"
#include "platform/Error.h"

namespace corvane {

// Field order is the byte layout: twelve 16-bit words (0..23), two bytes, the 8-byte password
// (26..33), four words, two bytes, five words and one 32-bit value, so 24+2+8+8+2+10+4 = 58 bytes.
void TPacketHeader::AppendTo(std::string* out) const {
  out->reserve(out->size() + kSize);
  for (uint16_t v : {OrigNode, DestNode, Year, Month, Day, Hour, Minute, Second, Baud, PacketType,
                     OrigNet, DestNet})
    PutFixed16(out, v);
  PutFixed8(out, ProductCodeLow);
  PutFixed8(out, RevisionMajor);
  out->append(Password, sizeof Password);
  for (uint16_t v : {QOrigZone, QDestZone, AuxNet, CapValid}) PutFixed16(out, v);
  PutFixed8(out, ProductCodeHigh);
  PutFixed8(out, RevisionMinor);
  for (uint16_t v : {CapWord, OrigZone, DestZone, OrigPoint, DestPoint}) PutFixed16(out, v);
  PutFixed32(out, ProductData);
}

// Reads fixed offsets with no length check, so p must point at kSize readable bytes; the offsets
// mirror AppendTo.
TPacketHeader TPacketHeader::DecodeFrom(const char* p) {
  TPacketHeader h;
  uint16_t* first[] = {&h.OrigNode, &h.DestNode, &h.Year,       &h.Month,   &h.Day,
                       &h.Hour,     &h.Minute,   &h.Second,     &h.Baud,    &h.PacketType,
                       &h.OrigNet,  &h.DestNet};
  const char* q = p;
  // The first twelve words lie back to back at offsets 0, 2, ... 22.
  for (uint16_t* f : first) {
    *f = DecodeFixed16(q);
    q += 2;
  }
  h.ProductCodeLow = static_cast<uint8_t>(p[24]);
  h.RevisionMajor = static_cast<uint8_t>(p[25]);
  std::memcpy(h.Password, p + 26, sizeof h.Password);
  h.QOrigZone = DecodeFixed16(p + 34);
  h.QDestZone = DecodeFixed16(p + 36);
  h.AuxNet = DecodeFixed16(p + 38);
  h.CapValid = DecodeFixed16(p + 40);
  h.ProductCodeHigh = static_cast<uint8_t>(p[42]);
  h.RevisionMinor = static_cast<uint8_t>(p[43]);
  h.CapWord = DecodeFixed16(p + 44);
  h.OrigZone = DecodeFixed16(p + 46);
  h.DestZone = DecodeFixed16(p + 48);
  h.OrigPoint = DecodeFixed16(p + 50);
  h.DestPoint = DecodeFixed16(p + 52);
  h.ProductData = DecodeFixed32(p + 54);
  return h;
}

// ---- packet file ----

TPktFile::TPktFile(TPktFile&& other) noexcept
    : fd_(other.fd_),
      temp_(std::move(other.temp_)),
      final_(std::move(other.final_)),
      committed_(other.committed_) {
  // The moved-from object then neither closes the descriptor nor, being marked committed, unlinks
  // the temporary name in its destructor.
  other.fd_ = -1;
  other.committed_ = true;
}

TPktFile::~TPktFile() {
  if (fd_ >= 0) ::close(fd_);
  // This unlink drops a claim after a failed write, a failed read-back check, or a name skipped in
  // CreatePKTFile.
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void TPktFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // An interrupted call is retried, and a partial write loops over the remaining bytes; a return
    // of 0 is reported as ENOSPC, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ErrnoError("Unable create .PKT file", n < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TPktFile::Commit() {
  // The data is flushed before the rename, so the ".pkt" name only ever points at flushed bytes;
  // EINVAL and EROFS from fsync are tolerated.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
    throw ErrnoError("Unable create .PKT file", errno);
  int rc = ::close(fd_);
  // Cleared before the error check, so the destructor does not close the descriptor a second time.
  fd_ = -1;
  if (rc != 0) throw ErrnoError("Unable create .PKT file", errno);
  if (::rename(temp_.c_str(), final_.c_str()) != 0)
    throw ErrnoError("Unable create .PKT file", errno);
  // Set only after a successful rename; if the rename fails, the destructor still unlinks the
  // ".tmp" file.
  committed_ = true;
}

// ---- packet ----

void TFTNPKT::Clear() {
  messages_.clear();
  header_ = TPacketHeader();
  header_.PacketType = 2;
  header_.CapValid = 0x0100;
  header_.CapWord = 0x0001;
}

void TFTNPKT::SetPath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  // Repeats until nothing changes. For example, "out\.\" becomes "out/./", then "out/.", then
  // "out"; "/." gives "/", and "." or "./" give an empty path, which FullName treats as the
  // current folder.
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.pop_back();
    } else if (p == ".") {
      p.clear();
    } else if (p.size() >= 2 && p.ends_with("/.")) {
      p.resize(p.size() - 2);
      if (p.empty()) p.assign(1, '/');  // not `= "/"`: g++ 12 -O3 warns falsely (-Wrestrict)
    } else {
      break;
    }
  }
  path_ = std::move(p);
}

std::string TFTNPKT::FullName(const std::string& name) const {
  std::string r;
  r.reserve(path_.size() + name.size() + 1);
  r.append(path_);
  // An empty path yields the bare name, and a path that already ends in '/', such as "/", gets no
  // second separator.
  if (!path_.empty() && path_.back() != '/') r.push_back('/');
  r.append(name);
  return r;
}

void TFTNPKT::SetOrigAddr(const TNetAddr& a) {
  header_.OrigNode = a.Node;
  header_.OrigNet = a.Net;
  // The zone goes to both zone fields of the header; GetOrigAddr reads back the first of them.
  header_.QOrigZone = a.Zone;
  header_.OrigZone = a.Zone;
  header_.OrigPoint = a.Point;
}

void TFTNPKT::SetDestAddr(const TNetAddr& a) {
  header_.DestNode = a.Node;
  header_.DestNet = a.Net;
  header_.QDestZone = a.Zone;
  header_.DestZone = a.Zone;
  header_.DestPoint = a.Point;
}

TNetAddr TFTNPKT::GetOrigAddr() const {
  return TNetAddr{header_.QOrigZone, header_.OrigNet, header_.OrigNode, header_.OrigPoint};
}

TNetAddr TFTNPKT::GetDestAddr() const {
  return TNetAddr{header_.QDestZone, header_.DestNet, header_.DestNode, header_.DestPoint};
}

void TFTNPKT::SetPassword(std::string_view password) {
  std::memset(header_.Password, 0, sizeof header_.Password);
  // Bytes beyond 8 are dropped, and an 8-byte password leaves no NUL, so the field is read back
  // with its size as the bound.
  std::memcpy(header_.Password, password.data(), std::min(password.size(), sizeof header_.Password));
}

std::string TFTNPKT::GetPassword() const {
  return FixedText(header_.Password, sizeof header_.Password);
}

TFTNMsg& TFTNPKT::AddMessage(std::unique_ptr<TFTNMsg> msg) {
  messages_.push_back(std::move(msg));
  // Each message is its own heap object, so the returned reference survives later additions; it
  // ends with Clear or WriteOnceToFile.
  return *messages_.back();
}

TFTNMsg& TFTNPKT::AddMessage() { return AddMessage(std::make_unique<TFTNMsg>()); }

uint32_t TFTNPKT::NameNumber(const TDateTimeParts& t) {
  // Example: day 3 at 12:34:56.789 gives 3<<27 | 12<<22 | 34<<16 | 56<<10 | 78 = 0x1B22E04E, named
  // "1b22e04e.pkt". The fields take 5, 5, 6, 6 and 10 bits.
  return (static_cast<uint32_t>(t.Day) << 27) | (static_cast<uint32_t>(t.Hour) << 22) |
         (static_cast<uint32_t>(t.Minute) << 16) | (static_cast<uint32_t>(t.Second) << 10) |
         static_cast<uint32_t>(t.Millisecond / 10);
}

std::string TFTNPKT::PacketFileName(uint32_t number) {
  char buf[16];
  // Eight hex digits plus ".pkt" make 12 characters, which fit in buf together with the NUL.
  std::snprintf(buf, sizeof buf, "%08x.pkt", number);
  return buf;
}

TPacketNameCounter& TPacketNameCounter::Process() {
  static TPacketNameCounter counter;
  return counter;
}

uint32_t TPacketNameCounter::Next(uint32_t time_number) {
  // The value is kept in 64 bits, so last + 1 for 0xFFFFFFFF does not wrap to the 0 that means
  // nothing has been handed out.
  uint64_t seen = last_plus_one_.load();
  for (;;) {
    uint32_t number = time_number;
    if (seen != 0) {
      const uint32_t last = static_cast<uint32_t>(seen - 1);
      // Example: after 100 was handed out, a time number of 90 gives 101 and one of 200 gives 200.
      // After 100000, a time number of 20000 is 80000 behind, which is at least kWindow, so it is
      // used as it stands.
      if (time_number <= last && last - time_number < kWindow) number = last + 1;
    }
    // On failure compare_exchange_weak reloads seen, and the number is worked out again against
    // the newer value.
    if (last_plus_one_.compare_exchange_weak(seen, uint64_t{number} + 1)) return number;
  }
}

TPktFile TFTNPKT::CreatePKTFile(const TDateTimeParts& time) const {
  // Names are tried in increasing order instead of waiting for the clock:
  // the number only has to be unique in the folder. The counter skips the
  // names this process handed out already, so only names taken by other
  // processes are probed.
  constexpr int kMaxAttempts = 4096;
  uint32_t wanted = NameNumber(time);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const uint32_t number = names_->Next(wanted);
    // Asking for number + 1 next time makes each retry move past the name just refused.
    wanted = number + 1;
    std::string final_name = FullName(PacketFileName(number));
    std::string temp_name = final_name;
    // Replaces the "pkt" suffix with "tmp", so the claim and the finished packet share one number.
    temp_name.replace(temp_name.size() - 3, 3, "tmp");
    // O_EXCL makes the create fail with EEXIST while another writer holds this ".tmp" claim; the
    // loop then tries the next number.
    int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw ErrnoError("Unable create .PKT file " + final_name, errno, true);
    }
    TPktFile file(fd, temp_name, final_name);
    // Holding the claim, check that no finished packet has this name.
    struct stat st;
    if (::stat(final_name.c_str(), &st) == 0) continue;  // `file` removes its claim
    return file;
  }
  throw TCorvaneError("Unable create .PKT file: no free name in " + path_, ErrorKind::kIOError);
}

void TFTNPKT::StampHeader(const TDateTimeParts& time) {
  header_.Year = static_cast<uint16_t>(time.Year);
  // The month is taken as 1-based and stored 0-based, so January (1) becomes 0.
  header_.Month = static_cast<uint16_t>(time.Month - 1);
  header_.Day = static_cast<uint16_t>(time.Day);
  header_.Hour = static_cast<uint16_t>(time.Hour);
  header_.Minute = static_cast<uint16_t>(time.Minute);
  header_.Second = static_cast<uint16_t>(time.Second);
  header_.Baud = 2400;
}

std::string TFTNPKT::Build(const TDateTimeParts& time) {
  StampHeader(time);
  // The room the messages take, reserved at once: a large text is not
  // copied again and again while the packet grows.
  size_t room = TPacketHeader::kSize + 2;
  // This is an estimate, not a bound: 1024 bytes per message for the header, kludges and tail
  // lines, plus one CR per body line. If it falls short, the string simply grows.
  for (const auto& m : messages_) {
    room += 1024 + m->TearLine.size() + m->Origin.size();
    for (const auto& line : m->Body.Lines) room += line.size() + 1;
    room += m->Body.Rest.size();
  }
  std::string data;
  data.reserve(room);
  header_.AppendTo(&data);
  for (const auto& m : messages_) m->AppendPacked(&data);
  // These two NUL bytes end the packet after the last message.
  data.append(2, '\0');
  return data;
}

void TFTNPKT::CheckReadsBack(std::string_view data, size_t expected) {
  size_t read = 0;
  // Any TCorvaneError from parsing is thrown again as kInvalidArgument, carrying the reader's
  // text.
  try {
    TPktReader reader = TPktReader::Borrowing(data);
    TPackedMsg msg;
    while (reader.Next(&msg, false)) ++read;
    // The check passes only for packet type 2 and exactly the expected count; otherwise the throw
    // below reports both counts.
    if (reader.Header().PacketType == 2 && read == expected) return;
  } catch (const TCorvaneError& e) {
    throw TCorvaneError(std::string("Packet does not read back: ") + e.what(),
                        ErrorKind::kInvalidArgument);
  }
  throw TCorvaneError("Packet does not read back: " + std::to_string(read) + " of " +
                          std::to_string(expected) + " messages",
                      ErrorKind::kInvalidArgument);
}

std::string TFTNPKT::WriteToFile() { return WriteToFile(DecodeDateTime(NowLocal())); }

std::string TFTNPKT::WriteToFile(const TDateTimeParts& time) {
  // The name is claimed before the bytes are built, and the same time stamps both the name and the
  // header.
  TPktFile file = CreatePKTFile(time);
  const std::string data = Build(time);
  file.Write(data);
  // A packet that would not read back as the messages it was given is never
  // handed to the tosser: the claim is removed and the caller refuses.
  CheckReadsBack(data, messages_.size());
  file.Commit();
  last_file_ = file.FinalPath();
  if (OnAfterPacketCreate) OnAfterPacketCreate(*this);
  return last_file_;
}

std::string TFTNPKT::WriteOnceToFile() {
  const TDateTimeParts time = DecodeDateTime(NowLocal());
  TPktFile file = CreatePKTFile(time);
  StampHeader(time);
  std::string head;
  header_.AppendTo(&head);
  file.Write(head);
  const size_t count = messages_.size();
  for (auto& m : messages_) {
    m->WritePacked([&file](std::string_view part) { file.Write(part); });
    // Each message is released as soon as its bytes are in the file; count was taken beforehand,
    // so the check still knows how many to expect.
    m.reset();
  }
  messages_.clear();
  file.Write(std::string_view("\0\0", 2));
  // Read back into a buffer of the file's size: a string grown while
  // reading would hold the packet twice for a moment.
  std::string data;
  {
    // Opening at the end (ate) makes tellg return the file size; a failed open gives -1 and the
    // throw below.
    std::ifstream in(file.TempPath(), std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) throw TCorvaneError("Unable read " + file.TempPath(), ErrorKind::kIOError);
    data.resize(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(data.data(), size)) throw TCorvaneError("Unable read " + file.TempPath(), ErrorKind::kIOError);
  }
  CheckReadsBack(data, count);
  // Swapping with an empty string frees the read-back copy before the commit and the callback.
  std::string().swap(data);
  file.Commit();
  last_file_ = file.FinalPath();
  if (OnAfterPacketCreate) OnAfterPacketCreate(*this);
  return last_file_;
}

}  // namespace corvane
