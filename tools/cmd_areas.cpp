// corvane-tool areas FILE [--fastecho]: the areas of the tosser's area file
// (Squish-style text, or the Fastecho-style binary file with --fastecho).
#include "ModelJson.h"
#include "ToolCommand.h"
#include "comp/kwFTN/AreasCfg.h"
#include "platform/Error.h"

namespace corvane::tool {
namespace {

void PrintArea(const char* list, const TAreaInfo& a) {
  TOrderedJson j;
  j["list"] = list;
  j["tag"] = Bytes(a.Tag);
  j["path"] = Bytes(a.Path);
  j["description"] = Bytes(a.Description);
  j["base_type"] = a.BaseType;
  // The cast makes the group print as a number from 0 to 255.
  j["group"] = static_cast<unsigned char>(a.Group);
  j["passthrough"] = a.Passthrough;
  PrintOrdered(j);
}

void PrintAreas(const TCustomAreasCfg& cfg) {
  for (const auto& a : cfg.EchoAreas) PrintArea("echo", *a);
  for (const auto& a : cfg.NetAreas) PrintArea("net", *a);
  for (const auto& a : cfg.LocalAreas) PrintArea("local", *a);
  // Bad and dupe areas are printed only when the file gave them a tag or a path.
  if (!cfg.BadArea->Tag.empty() || !cfg.BadArea->Path.empty()) PrintArea("bad", *cfg.BadArea);
  if (!cfg.DupeArea->Tag.empty() || !cfg.DupeArea->Path.empty()) PrintArea("dupe", *cfg.DupeArea);
}

int RunAreas(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool fastecho = false;
  // --fastecho may appear anywhere, and every other argument counts as a file name.
  for (const auto& a : args) {
    if (a == "--fastecho")
      fastecho = true;
    else
      files.push_back(a);
  }
  // Exactly one file is accepted; otherwise the usage line is printed and the exit status is 2.
  if (files.size() != 1) {
    std::cerr << "usage: corvane-tool areas FILE [--fastecho]\n";
    return 2;
  }
  const std::string& file = files[0];
  std::unique_ptr<TCustomAreasCfg> cfg;
  if (fastecho)
    cfg = std::make_unique<TFastechoCfg>();
  else
    cfg = std::make_unique<TSquishCfg>();
  try {
    // Only TCorvaneError is caught here, so any other exception leaves the command.
    cfg->SetPath(file);
  } catch (const TCorvaneError& e) {
    // On failure the output is the partial area list, then one error object, and the exit status
    // is 1.
    PrintAreas(*cfg);  // what was read before the damage
    PrintOrdered(ErrorObject(e.what()));
    return 1;
  }
  PrintAreas(*cfg);
  return 0;
}

const TToolCommand kAreas("areas", "areas FILE [--fastecho] list the areas of a tosser area file",
                          RunAreas);

}  // namespace
}  // namespace corvane::tool
