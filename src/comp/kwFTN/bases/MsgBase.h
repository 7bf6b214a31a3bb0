#pragma once
// TMsgBase: a folder of *.MSG files (one stored message per file: the
// 190-byte header, then kludge lines and body, normally ended by a NUL) as a
// record set. Records follow the file names sorted as text without regard to
// case (10.msg before 2.msg). Insert, edit and post do nothing here (new
// messages are written as files by the message model); delete erases the file
// or moves it to DeletedPath. The folder implements Filtered/OnFilterRecord
// by rebuilding its list of names.
#include <string>
#include <string_view>
#include <vector>

#include "comp/kwFTN/bases/FTNDataSet.h"

namespace corvane {

constexpr size_t kMsgFileHeaderSize = 190;

class TMsgBase : public TFTNDataSet {
 public:
  TMsgBase() = default;
  ~TMsgBase() override;

  TFieldTable Fields() const override { return MsgFolderFields(); }
  bool CanModify() const override { return false; }
  bool ReadMsgHeaderInto(int index, TMsgHeaderInfo& info, std::string& scratch,
                         std::string* error = nullptr) const override;
  void SetFiltered(bool on) override;

  // Empty: deleted files are erased. Equal to BasePath: BasePath + ".DEL".
  const std::string& DeletedPath() const { return deleted_path_; }
  void SetDeletedPath(const std::string& path) { deleted_path_ = path; }

  // Fills the list with the *.msg names of the folder; false when the folder
  // cannot be read.
  bool ImportMsgFolder();
  // Listed name of record `index` (0-based), empty when out of range.
  std::string FileNameOf(int index) const;
  // Splits a message text into kludge part and body: the kludge part ends at
  // the first NUL or at the first CR whose next line (after one LF) does not
  // begin with ^A. Returns the position of that byte (the body starts after it).
  static size_t FoundBeginText(std::string_view text);

 protected:
  void DoOpen() override;
  void DoClose() override;
  int DoRecordCount() const override { return static_cast<int>(files_.size()); }
  size_t RecordSize() const override { return msg_rec::kSize; }
  void ReadMsg(int index, TFTNRecord& rec) override;
  void DoDelete(int index, const TFTNRecord& rec) override;
  std::vector<std::string> WatchedFiles() const override { return {BasePath()}; }
  void AfterOpen() override;

 private:
  std::string PathOf(const std::string& name) const;
  // Reads a whole message file; throws for one that is missing or too short.
  std::string LoadFile(int index) const;

  std::vector<std::string> files_;
  std::string deleted_path_;
};

}  // namespace corvane
