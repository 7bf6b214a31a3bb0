#pragma once
// The POP3 gateway server: each user's netmail from a folder of *.MSG files.
// It carries the settings the main configuration gives it (the mail folder
// is the base server's BoxesPath).
#include <cstdint>
#include <memory>
#include <string>

#include "server/kwServer.h"

namespace corvane {

class TkwBrelPOP3Server : public TkwServer {
 public:
  TkwBrelPOP3Server();

  const std::string& UsersCfgName() const { return users_cfg_name_; }
  void SetUsersCfgName(const std::string& v) { users_cfg_name_ = v; }
  // The server's own FTN address, as configured (Address).
  const std::string& FTNAddress() const { return ftn_address_; }
  void SetAddress(const std::string& address) { ftn_address_ = address; }
  const std::string& TrashPath() const { return trash_path_; }
  void SetTrashPath(const std::string& v) { trash_path_ = v; }
  bool BBSMode() const { return bbs_mode_; }
  void SetBBSMode(bool v) { bbs_mode_ = v; }
  // Messages whose attribute word has any of these bits are never shown.
  uint16_t HoldFlagsMask() const { return hold_flags_mask_; }
  void SetHoldFlagsMask(uint16_t v) { hold_flags_mask_ = v; }
  // Replaces non-alphanumeric characters of user names in addresses.
  char NameDelimiter() const { return name_delimiter_; }
  void SetNameDelimiter(char c) { name_delimiter_ = c; }

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;

 private:
  std::string users_cfg_name_, ftn_address_, trash_path_;
  bool bbs_mode_ = false;
  uint16_t hold_flags_mask_ = 0;
  char name_delimiter_ = '_';
};

}  // namespace corvane
