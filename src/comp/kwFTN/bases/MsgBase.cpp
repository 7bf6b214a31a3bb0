/*
 * Reads a folder of .msg files as a record set, where record index i is the file files_[i].
 * ImportMsgFolder lists the names ending in ".msg" in any case that FileExists accepts, then sorts
 * them ignoring case. LoadFile reads a whole file, and both ReadMsg and ReadMsgHeaderInto split
 * what follows its fixed header into kludges and text with FoundBeginText. SetFiltered narrows
 * files_ through OnFilterRecord, or lists the folder again when filtering is turned off, and
 * DoDelete either removes a file or moves it into deleted_path_.
 */
#include "comp/kwFTN/bases/MsgBase.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/Coding.h"
#include "platform/Error.h"

namespace corvane {

namespace {

[[noreturn]] void Damaged(const std::string& what) { throw TCorvaneError(what, ErrorKind::kCorruption); }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IsMsgName(const std::string& name) {
  // At least one character must come before the extension, so a name that is only ".msg" is
  // rejected.
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  for (auto& c : ext) c = Lower(c);
  return ext == ".msg";
}

// Names compare character by character, not as numbers: "10.MSG" sorts before "2.msg" because '1'
// < '2'.
bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

bool MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return true;
  // Any error other than a cross-device rename fails at once, without falling back to a copy.
  if (ec != std::errc::cross_device_link) return false;
  // Another file system: copy, then remove the original.
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec)) return false;
  return std::filesystem::remove(from, ec);
}

}  // namespace

TMsgBase::~TMsgBase() = default;

std::string TMsgBase::PathOf(const std::string& name) const {
  const std::string& base = BasePath();
  if (base.empty()) return name;
  // A trailing separator is not doubled: with a base path of "dir/" and a name of "1.msg", the
  // result is "dir/1.msg".
  if (base.back() == '/' || base.back() == '\\') return base + name;
  return base + "/" + name;
}

bool TMsgBase::ImportMsgFolder() {
  files_.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(BasePath().c_str()), ::closedir);
  if (!dir) return false;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (!IsMsgName(name)) continue;
    if (!FileExists(PathOf(name))) continue;
    files_.push_back(std::move(name));
  }
  // readdir returns entries in no set order, so the sort fixes the index order across opens.
  std::sort(files_.begin(), files_.end(), LessNoCase);
  return true;
}

std::string TMsgBase::FileNameOf(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= files_.size()) return std::string();
  return files_[static_cast<size_t>(index)];
}

void TMsgBase::DoOpen() {
  if (!ImportMsgFolder()) throw TCorvaneError(kUnableOpenBase, ErrorKind::kNotFound);
}

void TMsgBase::AfterOpen() {
  // Filtering is applied again to the new listing, so reopening a filtered base keeps it narrowed.
  if (Filtered()) SetFiltered(true);
}

void TMsgBase::DoClose() { files_.clear(); }

// Returns where the kludge block ends: the first NUL, or the CR of the first line break not
// followed by \x01. For "\x01MSGID: x\rHi" it returns 9, the index of the CR, and a CR that ends
// the block returns its own position.
size_t TMsgBase::FoundBeginText(std::string_view text) {
  for (size_t p = 0; p < text.size(); ++p) {
    if (text[p] == '\0') return p;
    if (text[p] != '\r') continue;
    size_t q = p + 1;
    if (q < text.size() && text[q] == '\n') ++q;
    if (q >= text.size() || text[q] != '\x01') return p;
  }
  return text.size();
}

std::string TMsgBase::LoadFile(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= files_.size()) Damaged("No such message");
  // The file is opened under the name it was listed with.
  const std::string& name = files_[static_cast<size_t>(index)];
  TBaseFile f;
  if (!f.Open(PathOf(name), TBaseFile::Mode::kRead)) Damaged("Unable open message file " + name);
  int64_t size = f.Size();
  std::string bytes;
  // Both checks are needed, because ReadAt may deliver fewer bytes than Size reported; the buffer
  // is then cut to what was actually read.
  if (size < static_cast<int64_t>(kMsgFileHeaderSize)) Damaged("Message file " + name + " is shorter than its header");
  int64_t got;
  bytes.resize(static_cast<size_t>(size));
  got = f.ReadAt(0, bytes.data(), bytes.size());
  if (got < static_cast<int64_t>(kMsgFileHeaderSize)) Damaged("Message file " + name + " is shorter than its header");
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

void TMsgBase::ReadMsg(int index, TFTNRecord& rec) {
  std::string bytes = LoadFile(index);
  char* d = rec.data.data();
  std::memcpy(d, bytes.data(), kMsgFileHeaderSize);
  // Text fields end within their width even when the file filled them up.
  d[msg_rec::kFrom + 35] = d[msg_rec::kTo + 35] = d[msg_rec::kSubj + 71] = d[msg_rec::kFtscDate + 19] = '\0';
  // The message number is the 1-based position in the sorted listing, not the number in the file
  // name.
  EncodeFixed32(d + msg_rec::kMsgNo, static_cast<uint32_t>(index + 1));
  EncodeFixed32(d + msg_rec::kMsgSize, static_cast<uint32_t>(bytes.size() - kMsgFileHeaderSize));
  const std::string& name = files_[static_cast<size_t>(index)];
  // At most 8 bytes of the name are copied, and no terminator is added.
  std::memcpy(d + msg_rec::kFileName, name.data(), std::min<size_t>(name.size(), 8));
  // The text ends at its NUL, or at the end of the file when it has none.
  std::string block = bytes.substr(kMsgFileHeaderSize);
  Translate(block, false);
  block.resize(std::min(block.size(), block.find('\0')));
  size_t split = FoundBeginText(block);
  rec.kludges = block.substr(0, split);
  // The split character, the CR, is skipped; when no split was found, split equals the block's
  // size and the text is empty.
  rec.text = split < block.size() ? block.substr(split + 1) : std::string();
}

bool TMsgBase::ReadMsgHeaderInto(int index, TMsgHeaderInfo& info, std::string&, std::string* error) const {
  try {
    std::string bytes = LoadFile(index);
    const char* d = bytes.data();
    const std::string& name = files_[static_cast<size_t>(index)];
    info.msg_id = 0;
    // The id is taken from the name's leading digits: "123.msg" gives 123, and a name that starts
    // with a letter gives 0.
    for (char c : name) {
      if (c < '0' || c > '9') break;
      info.msg_id = info.msg_id * 10 + static_cast<uint32_t>(c - '0');
    }
    info.from = FixedText(d + msg_rec::kFrom, 35);
    info.to = FixedText(d + msg_rec::kTo, 35);
    info.subject = FixedText(d + msg_rec::kSubj, 71);
    info.ftsc_date = FixedText(d + msg_rec::kFtscDate, 19);
    info.written = ParseFtscDate(info.ftsc_date);
    // These files carry only the written date, taken from the FTSC date text.
    info.arrived = 0;
    std::string_view block(d + kMsgFileHeaderSize, bytes.size() - kMsgFileHeaderSize);
    block = block.substr(0, block.find('\0'));
    size_t split = FoundBeginText(block);
    std::string_view kludges = block.substr(0, split);
    std::string_view text = split < block.size() ? block.substr(split + 1) : std::string_view();
    info.kludges.assign(kludges);
    FindKludgeValues(kludges, "MSGID", &info.msgid, "REPLY", &info.reply);
    info.text_size = static_cast<uint32_t>(text.size());
    info.lines = info.load_text ? 0 : CountLines(text);
    if (info.load_text) info.text.assign(text);
    return true;
  } catch (const TCorvaneError& e) {
    if (error) *error = e.what();
    return false;
  }
}

void TMsgBase::SetFiltered(bool on) {
  TFTNDataSet::SetFiltered(on);
  if (!Active()) return;
  if (on) {
    std::vector<std::string> kept;
    // The pass walks a copy, because MoveTo reads each record by its index in files_, which must
    // stay unchanged until the pass ends.
    std::vector<std::string> all = files_;
    for (size_t i = 0; i < all.size(); ++i) {
      MoveTo(static_cast<int>(i) + 1, true);
      bool accept = true;
      if (OnFilterRecord) OnFilterRecord(*this, accept);
      if (accept) kept.push_back(all[i]);
    }
    files_ = std::move(kept);
  } else {
    ImportMsgFolder();
  }
  // Positions shifted because files_ changed, so the cursor is reset and moved to the first
  // record.
  Resync(0);
  First();
}

void TMsgBase::DoDelete(int index, const TFTNRecord&) {
  if (index < 0 || static_cast<size_t>(index) >= files_.size()) return;
  const std::string name = files_[static_cast<size_t>(index)];
  std::error_code ec;
  bool done;
  if (deleted_path_.empty()) {
    done = std::filesystem::remove(PathOf(name), ec);
  } else {
    // A deleted-path equal to the base path is changed to BasePath() + ".DEL", so a file is never
    // moved onto itself.
    if (deleted_path_ == BasePath()) deleted_path_ = BasePath() + ".DEL";
    // A failure to create the directory is ignored here; it shows up as the move failing.
    std::filesystem::create_directories(deleted_path_, ec);
    done = MoveReplacing(PathOf(name), std::filesystem::path(deleted_path_) / name);
  }
  // A file that cannot be removed stays listed; no error is raised.
  if (done) files_.erase(files_.begin() + index);
}

}  // namespace corvane
