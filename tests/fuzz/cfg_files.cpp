// The configuration files a node's sysop or tosser writes, read from a file
// of any bytes: the main configuration (also as the script bindings and the
// twit list read it), the users file, the Squish and
// Fastecho area files and the masquerade INI file. Reading never crashes;
// a file that cannot be used is an error.
#include "FuzzUtil.h"
#include "comp/kwFTN/AreasCfg.h"
#include "comp/kwFTN/UsersCfg.h"
#include "comp/kwFTNPlus/kwBrelNNTPGroups.h"
#include "config/TextCfg.h"
#include "platform/Error.h"
#include "script/ScriptCfg.h"
#include "server/TwitIpCfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  const std::string text = fuzz::Bytes(data + 1, size - 1);
  fuzz::TScratchFile file(text);
  try {
    switch (data[0] % 5) {
      case 0: {
        TTextCfg cfg;
        cfg.SetPath(file.Path());
        (void)cfg.ParamAsInt("Port");
        (void)cfg.ParamValues("POP3AttachFolder");
        // The same file as the script bindings and the twit list read it.
        TScriptCfg scripts;
        scripts.SetPath(file.Path());
        (void)scripts.InstructionByName("IsIpValid");
        TTwitIpCfg twits;
        twits.SetPath(file.Path());
        (void)TTwitIpCfg::ListMatches(twits.TwitIpAddr(), "192.0.2.1");
        break;
      }
      case 1: {
        TCustomUsersCfg users;
        users.SetPath(file.Path());
        for (const TUserInfo& u : users.Users) (void)users.FindUser(u.UpperName);
        break;
      }
      case 2: {
        TSquishCfg areas;
        areas.SetPath(file.Path());
        break;
      }
      case 3: {
        TFastechoCfg areas;
        areas.SetPath(file.Path());
        break;
      }
      default: {
        TIniFile ini;
        ini.Parse(text);
        for (const std::string& s : ini.SectionNames()) (void)ini.ReadString(s, "access");
        TAreaMasquerade masq;
        masq.SetMasqueradeFile(file.Path());
        bool permission = false;
        (void)masq.FindAreaTag("fido7.TALK", "A", "IVAN", &permission);
        break;
      }
    }
  } catch (const TCorvaneError&) {
    // A file that cannot be used is reported; that is all it may do.
  }
  return 0;
}
