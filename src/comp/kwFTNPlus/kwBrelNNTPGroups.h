#pragma once
// How echo areas become newsgroups: the area-masquerade file (newsgroup names
// and posting access per area) and the group-letter read and read-only checks.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A small INI reader: "[section]" lines and "key=value" lines; ";" and "#"
// begin comment lines. Section and key names are matched without regard to
// case; the first section of a name and the first key of a name win.
class TIniFile {
 public:
  TIniFile() = default;
  // Reads the file; a file that cannot be opened reads as empty.
  explicit TIniFile(const std::string& path);
  void Parse(std::string_view text);

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def = {}) const;
  bool SectionHasKeys(std::string_view section) const;
  std::vector<std::string> SectionNames() const;

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Keys;
  };
  const TSection* Find(std::string_view section) const;
  std::vector<TSection> sections_;
};

// The masquerade operations of a news session. With no file configured every
// area keeps its tag as newsgroup name and everybody may post.
class TAreaMasquerade {
 public:
  TAreaMasquerade() = default;
  // Loads the file (empty path: no masquerading).
  void SetMasqueradeFile(const std::string& path);
  const std::string& MasqueradeFile() const { return path_; }

  // Newsgroup name of an area; group_text is the area's group letter as
  // text (empty when it has none).
  std::string GetGroupName(const std::string& tag, const std::string& group_text) const;
  // Area tag (upper case) of a newsgroup name; *permission receives the
  // access check of the matching section (true when none matches).
  std::string FindAreaTag(const std::string& newsgroup, const std::string& group_text,
                          const std::string& user_upper_name, bool* permission) const;
  // Posting access of a user (by upper-cased name; empty: nobody logged in)
  // to one section.
  bool CheckAccess(const std::string& section, const std::string& user_upper_name) const;

 private:
  std::string path_;
  TIniFile ini_;
};

// Read check of a group letter against a user's read groups: the letter
// itself, "*", or "#" and the letter's decimal code. An area without a
// group (0) is readable only through "*" or "#0".
bool CanReadGroup(char group, std::string_view read_groups);
// Read-only check: the letter or "*" in the read-only groups; an area without
// a group is read-only for everybody.
bool IsReadOnlyGroup(char group, std::string_view ro_groups);

}  // namespace corvane
