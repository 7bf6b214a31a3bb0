#pragma once
// TFTNDataSet: a message base opened as a record set. A cursor over the
// messages of one area; each message is a fixed-layout record of named fields
// (header fields at fixed byte offsets, then the base's private bytes) plus two
// memos, the kludge text and the body text.
//
// The storage classes (TSquishBase, TJAMBase, TMsgBase) supply open, read,
// post and delete; everything else (cursor, fields, editing state, recoding)
// lives here.
//
// Threads: one data set belongs to one session; sessions never share one.
// Several data sets (also in other processes) may read the same base files
// while a tosser writes them: a base is read through its index as it was at
// Open, and FilesChanged() tells when a reopen would see something new.
//
// A damaged message does not stop a walk: the cursor still moves onto it,
// RecordError() says what is wrong and its fields read as empty.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comp/kwFTN/bases/BaseFile.h"

namespace corvane {

enum class TFieldType { ftInteger, ftString, ftWord, ftSmallint, ftAutoInc, ftTime, ftDate, ftBytes, ftMemo };

// One field description: name, type, size (string length without NUL, or
// bytes of a byte array), and byte offset in the record.
struct TFieldDef {
  const char* name;
  TFieldType type;
  uint16_t size;
  uint16_t offset;
  bool read_only;
};

// Bytes a field occupies in the record (a memo is a 4-byte slot).
constexpr uint16_t FieldDataSize(TFieldType t, uint16_t size) {
  switch (t) {
    case TFieldType::ftString: return static_cast<uint16_t>(size + 1);
    case TFieldType::ftWord:
    case TFieldType::ftSmallint: return 2;
    case TFieldType::ftBytes: return size;
    default: return 4;
  }
}

using TFieldTable = std::span<const TFieldDef>;

// The field tables. Offsets are the running sum of the data sizes before each
// field; the gateway may read fields at these offsets of ActiveRecord()->data.
TFieldTable EchoBaseFields();  // Squish and JAM: 24 fields, 262 bytes
TFieldTable MsgFolderFields();  // *.MSG folder: 22 fields, 215 bytes

// Offsets of the Squish/JAM record (the first 238 bytes equal the Squish
// message header).
namespace echo_rec {
constexpr size_t kAttr = 0, kFrom = 4, kTo = 40, kSubj = 76, kOrigZone = 148, kOrigNet = 150,
                 kOrigNode = 152, kOrigPoint = 154, kDestZone = 156, kDestNet = 158, kDestNode = 160,
                 kDestPoint = 162, kTimeWritten = 164, kDateWritten = 168, kUtcOffs = 172,
                 kReplyTo = 174, kReplies = 178, kFtscDate = 218, kTimeArrived = 238,
                 kDateArrived = 242, kMsgNo = 246, kMsgId = 250, kKludges = 254, kText = 258,
                 kFieldsSize = 262;
}
// Offsets of the *.MSG folder record (the first 190 bytes are the file header).
namespace msg_rec {
constexpr size_t kFrom = 0, kTo = 36, kSubj = 72, kFtscDate = 144, kTimesRead = 164, kDestNode = 166,
                 kOrigNode = 168, kCost = 170, kOrigNet = 172, kDestNet = 174, kDestZone = 176,
                 kOrigZone = 178, kDestPoint = 180, kOrigPoint = 182, kReplyTo = 184, kAttr = 186,
                 kReplyNext = 188, kMsgNo = 190, kKludges = 194, kText = 198, kMsgSize = 202,
                 kFileName = 206, kSize = 215;
}

// One record: the fixed bytes (fields, then the base's private bytes) and the
// two memos. The 4-byte memo slots in `data` stay zero; the texts are here.
struct TFTNRecord {
  std::string data;
  std::string kludges;
  std::string text;
  void Reset(size_t size) {
    data.assign(size, '\0');
    kludges.clear();
    text.clear();
  }
};

// Record time stamp: time = milliseconds since midnight, date = days since
// 1 January of year 1, plus one (1970-01-01 is 719163).
constexpr int32_t kUnixEpochDate = 719163;
struct TStamp {
  int32_t time = 0;
  int32_t date = 0;
};
TStamp StampFromUnix(int64_t seconds);
int64_t UnixFromStamp(TStamp s);  // 0 when the stamp is empty
// "YYYY-MM-DD hh:mm:ss"; empty for an empty stamp.
std::string StampText(TStamp s);
// FTS date text "dd mmm yy  hh:nn:ss" (English month abbreviations).
std::string FtscDateText(int64_t unix_seconds);
// Parses an FTS date text ("dd mmm yy  hh:nn:ss"); 0 when it is not one.
int64_t ParseFtscDate(std::string_view text);
// DOS packed date (low word) and time (high word) <-> stamp; an invalid
// packed value gives an empty stamp.
TStamp StampFromPacked(uint32_t packed);
uint32_t PackedFromStamp(TStamp s);

// The stream through which a memo is read and written: the size counts the
// terminating NUL; writing drops LF bytes (CR LF text is stored with CR alone)
// and ends the memo after the bytes written.
class TSpecMemStream {
 public:
  enum class Origin { kBeginning, kCurrent, kEnd };
  // A read-only stream (a memo of a record that is not being edited)
  // refuses writes with "Base is not in Edit mode".
  explicit TSpecMemStream(std::string* memo, bool read_only = false) : memo_(memo), read_only_(read_only) {}
  size_t Size() const { return memo_->size() + 1; }
  size_t Position() const { return pos_; }
  size_t Read(char* buf, size_t n);
  size_t Write(const char* buf, size_t n);
  size_t Seek(int64_t offset, Origin origin);

 private:
  std::string* memo_;
  bool read_only_;
  size_t pos_ = 0;
};

// Cheap summary of one message for overview lines: raw bytes as stored (not
// recoded), no cursor movement.
struct TMsgHeaderInfo {
  uint32_t msg_id = 0;  // the base's own number (UMSGID, JAM number, file number)
  std::string from, to, subject, ftsc_date;
  int64_t written = 0;  // seconds since 1970 of the writer's clock, 0 when unknown
  int64_t arrived = 0;
  std::string kludges;       // the kludge text as stored
  std::string msgid, reply;  // values of the MSGID and REPLY kludges
  uint32_t text_size = 0;    // bytes of the body text
  uint32_t lines = 0;        // CR bytes in the body text (0 when load_text)
  bool load_text = false;    // set by the caller: also fill `text`
  bool ids_only = false;     // set by the caller: only msg_id, msgid and reply
                             // are wanted; the rest may be left as it was
  std::string text;          // the body text as stored (when load_text)
  // Set by the caller for one pass over many messages in index order with
  // this info and one scratch buffer: the base may then read the frames of
  // the next messages along with this one and serve them from the scratch
  // buffer. Meant for that pass only; the base keeps where those bytes are.
  bool read_ahead = false;
  TBaseFile::TBlock ahead;  // where the bytes read ahead are (kept by the base)
  // Texts read ahead, for a base that keeps them in a file of their own.
  std::string text_block;
  TBaseFile::TBlock text_ahead;
};

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

class TFTNDataSet {
 public:
  using TFilterRecordEvent = std::function<void(TFTNDataSet& set, bool& accept)>;
  // Recodes `text` in place; to_oem: from the program's charset to the base's.
  using TTransliterateEvent = std::function<void(TFTNDataSet& set, std::string& text, bool to_oem)>;
  using TNotifyEvent = std::function<void(TFTNDataSet& set)>;

  TFTNDataSet(const TFTNDataSet&) = delete;
  TFTNDataSet& operator=(const TFTNDataSet&) = delete;
  virtual ~TFTNDataSet() = default;

  // Path without extension (Squish, JAM) or the folder (*.MSG). Changing it
  // while open throws "Unable change path in Active state".
  const std::string& BasePath() const { return base_path_; }
  void SetPath(const std::string& path);

  // Throws "Unable open base" when the files cannot be opened or read.
  // Open only reads: a Squish or JAM base whose files are missing opens as
  // an empty base (BaseMissing() tells) and no file is made, unless
  // CreateMissing is on. Posting into a Squish base makes its files.
  void Open();
  bool CreateMissing() const { return create_missing_; }
  void SetCreateMissing(bool on) { create_missing_ = on; }
  // True when the last Open found no base files.
  bool BaseMissing() const { return base_missing_; }
  void Close();
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  TDataSetState State() const { return state_; }
  int RecordCount() const { return Active() ? count_ : 0; }

  // Cursor. After Open the cursor is before the first record. Moving onto a
  // record reads it; a damaged record leaves RecordError() set.
  void First();
  void Last();
  void Next();
  void Prior();
  // Selects record n (1-based), limited to the last record; n above the count
  // sets Eof.
  void MoveTo(int n, bool exact = true);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  int RecNo() const { return HasRecord() ? cur_ + 1 : 0; }
  uint32_t Bookmark() const { return static_cast<uint32_t>(RecNo()); }
  void GotoBookmark(uint32_t bookmark) { MoveTo(static_cast<int>(bookmark), true); }
  // The active record: the edited one while editing, otherwise the current
  // one; nullptr when there is none.
  const TFTNRecord* ActiveRecord() const;
  const std::string& RecordError() const { return record_error_; }

  // Fields by name. Reading needs an active record (empty/0 otherwise).
  virtual TFieldTable Fields() const = 0;
  const TFieldDef* FindField(std::string_view name) const;
  const TFieldDef& FieldByName(std::string_view name) const;  // throws for an unknown name
  int64_t FieldAsInteger(std::string_view name) const;
  std::string FieldAsString(std::string_view name) const;  // memos give their text
  void SetFieldAsInteger(std::string_view name, int64_t value);
  void SetFieldAsString(std::string_view name, std::string_view value);
  // Stream over a memo field of the active record (writing needs edit/insert).
  TSpecMemStream MemoStream(std::string_view name);

  // Editing. Post and Delete are carried out by the base. Where CanModify()
  // is false, posts are accepted and change nothing (JAM, *.MSG); Delete
  // changes nothing in JAM and removes the file in a *.MSG folder.
  void Edit();
  void Insert();
  void Post();
  void Cancel();
  void Delete();
  virtual bool CanModify() const { return true; }

  // The base's own message number ("MsgID") lookups.
  virtual bool FindByMsgNom(uint32_t msgno);
  virtual uint32_t GetMsgNo(int index);  // 0 when index is not valid
  // GetMsgNo for bases that keep every number in memory: reads nothing and
  // changes nothing, so several threads may call it at once on an open
  // base. False when the number would have to be read from a file.
  virtual bool MsgNoInMemory(int /*index*/, uint32_t* /*msgno*/) const { return false; }
  // A fingerprint of the index of the first `count` messages as loaded at
  // Open (where each is and its number): equal for a base that only had
  // messages appended since, different after a pack, a relink that moved
  // headers or a renumbering. False for a base without such an index.
  virtual bool IndexFingerprint(int /*count*/, uint64_t* /*fingerprint*/) const { return false; }
  // Index (0-based) of the record whose "MsgID" is msgno, without moving the
  // cursor or reading messages; with at_or_after, of the first record whose
  // number is at least msgno (for article ranges). -1 when there is none.
  int IndexOfMsgNo(uint32_t msgno, bool at_or_after = false);
  // Header fields of record `index` (0-based) without moving the cursor and
  // without reading more than the message; false when it cannot be read
  // (then *error holds why, when given).
  bool ReadMsgHeader(int index, TMsgHeaderInfo& info, std::string* error = nullptr) {
    return ReadMsgHeaderInto(index, info, header_scratch_, error);
  }
  // The same into the caller's buffer. It reads only the files and what Open
  // loaded, so several threads may call it at once on an open base, also
  // while one other thread moves the cursor (nobody may open, close or
  // write it meanwhile).
  virtual bool ReadMsgHeaderInto(int index, TMsgHeaderInfo& info, std::string& scratch,
                                 std::string* error = nullptr) const;

  // Filtering: only the folder base implements it.
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool on) { filtered_ = on; }

  // True when a base file changed (size or modification time) since Open.
  bool FilesChanged() const;
  // Size and modification time of each base file FilesChanged() watches, now.
  std::vector<TFileStamp> FileStamps() const;
  // True when the base files, read again by name, still say what they said
  // at Open about the messages this view holds: the sizes, the base header
  // and the index (what a writer changes with every append, delete, pack or
  // relink). A file rewritten with the same bytes passes; contents the base
  // does not describe (a frame rewritten in place under an unchanged header)
  // are not compared. False when in doubt, for a
  // base that does not implement it, and after this object wrote the base.
  // Reads only its own descriptors, so several threads may call it at once.
  virtual bool SameContentOnDisk() const { return false; }

  // Recodes a memo: OnTransliterate when set, otherwise the OEM (866) <->
  // ANSI (1251) conversion. Bases call it with to_oem false when reading
  // and true when writing.
  void Translate(std::string& text, bool to_oem);

  TFilterRecordEvent OnFilterRecord;
  TTransliterateEvent OnTransliterate;
  TNotifyEvent BeforeScroll, AfterScroll;

 protected:
  TFTNDataSet() = default;

  // Opens the base files and loads the index; throws "Unable open base".
  virtual void DoOpen() = 0;
  virtual void DoClose() = 0;
  virtual int DoRecordCount() const = 0;
  virtual size_t RecordSize() const = 0;
  // Fills `rec` (already cleared to RecordSize) from message `index`; throws
  // TCorvaneError for a message that cannot be read.
  virtual void ReadMsg(int index, TFTNRecord& rec) = 0;
  virtual void DoPost(TFTNRecord& rec, bool insert, int index);
  virtual void DoDelete(int index, const TFTNRecord& rec);
  // Files whose size and time tell that the base changed.
  virtual std::vector<std::string> WatchedFiles() const = 0;
  // True when "MsgID" grows with the record index (lookups may bisect).
  virtual bool MsgNosAscending() const { return false; }
  // Hook for a derived SetPath (derives file names); called after the check.
  virtual void PathChanged() {}
  // Called at the end of Open, with the set browsing.
  virtual void AfterOpen() {}

  // Re-reads the record count and the current record (after a change).
  void Resync(int index);
  // For DoOpen: whether the files were there.
  void SetBaseMissing(bool missing) { base_missing_ = missing; }
  bool HasRecord() const { return cur_ >= 0 && cur_ < count_; }

 private:
  void Load(int index);
  TFTNRecord* WritableRecord(const TFieldDef& f);
  void RequireActive() const;

  std::string base_path_;
  TDataSetState state_ = TDataSetState::dsInactive;
  int count_ = 0;
  int cur_ = -1;
  bool bof_ = true;
  bool eof_ = false;
  bool filtered_ = false;
  bool create_missing_ = false;
  bool base_missing_ = false;
  TFTNRecord rec_;
  TFTNRecord edit_;
  std::string record_error_;
  std::vector<std::pair<std::string, TFileStamp>> stamps_;
  std::string header_scratch_;
};

// Base types as the area configuration gives them.
enum class TBaseType { btMsg = 1, btSquish = 2, btJAM = 3 };

// The one place that maps a base type to its class. Returns nullptr for a
// type without a base class.
std::unique_ptr<TFTNDataSet> CreateBase(TBaseType type);
// Type from a name ("squish", "jam", "msg"); false when unknown.
bool BaseTypeFromName(std::string_view name, TBaseType* type);
// Guesses the type from the files present at path (a folder is *.MSG; else
// path.sqd or path.jhr). False when nothing matches.
bool GuessBaseType(const std::string& path, TBaseType* type);

// "Unable open base"
extern const char kUnableOpenBase[];

// Value of the first kludge named `name` (compared without case, a trailing
// colon ignored) in a kludge text whose lines begin with ^A or end with CR;
// trimmed; empty when there is none. For cheap header reads only: full
// kludge handling belongs to TKludges.
std::string FindKludgeValue(std::string_view kludges, std::string_view name);
// The same for two names in one pass over the text.
void FindKludgeValues(std::string_view kludges, std::string_view name1, std::string* value1, std::string_view name2,
                      std::string* value2);
// The charset a message's texts are stored in (a MIME name): what its CHRS
// (or CODEPAGE) kludge names; code page 866 without one or for a name we do
// not know.
std::string MessageCharset(std::string_view kludges);
// Number of CR bytes and length of a body text.
uint32_t CountLines(std::string_view text);
// The text up to its first NUL (all of it without one), and the CR bytes in
// that part: one pass for what CountLines(text.substr(0, text.find('\0')))
// gives.
std::string_view TextBeforeNul(std::string_view text, uint32_t* lines);

}  // namespace corvane
