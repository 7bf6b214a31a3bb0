// corvane-tool base PATH [--type squish|jam|msg]: lists a message base, one
// JSON object per message in record order. Texts are the bytes as stored (no
// recoding). A message that cannot be read gives {"n":..., "error":...} and
// the listing goes on.
#include <iostream>
#include <string>
#include <vector>

#include "ToolCommand.h"
#include "ToolJson.h"
#include "comp/kwFTN/bases/FTNDataSet.h"
#include "comp/kwFTN/bases/MsgBase.h"
#include "platform/Error.h"

namespace corvane::tool {
namespace {

std::string Addr4D(int64_t zone, int64_t net, int64_t node, int64_t point) {
  if (zone == 0 && net == 0 && node == 0 && point == 0) return std::string();
  std::string s = std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
  if (point != 0) {
    // Appended in two steps: `"." + std::to_string(point)` makes g++ 12 at
    // -O3 report a false -Wrestrict.
    s += '.';
    s += std::to_string(point);
  }
  return s;
}

int64_t ToNumber(const std::string& s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Stored messages keep zone and point in kludges: many writers use the
// header's zone and point words for dates. INTL gives "dest orig" as
// zone:net/node, FMPT and TOPT the points.
void MsgAddresses(TFTNDataSet& set, std::string* orig, std::string* dest) {
  std::string kl = set.FieldAsString("Kludges");
  std::string intl = FindKludgeValue(kl, "INTL");
  int64_t dz = 0, oz = 0;
  if (!intl.empty()) {
    size_t sp = intl.find(' ');
    dz = ToNumber(intl);
    if (sp != std::string::npos) oz = ToNumber(intl.substr(sp + 1));
  }
  *orig = Addr4D(oz, set.FieldAsInteger("OrigNet"), set.FieldAsInteger("OrigNode"),
                 ToNumber(FindKludgeValue(kl, "FMPT")));
  *dest = Addr4D(dz, set.FieldAsInteger("DestNet"), set.FieldAsInteger("DestNode"),
                 ToNumber(FindKludgeValue(kl, "TOPT")));
}

std::string StampField(TFTNDataSet& set, const char* time, const char* date) {
  return StampText(TStamp{static_cast<int32_t>(set.FieldAsInteger(time)),
                          static_cast<int32_t>(set.FieldAsInteger(date))});
}

std::string StripExtension(const std::string& path) {
  for (const char* ext : {".sqd", ".sqi", ".sql", ".jhr", ".jdx", ".jdt", ".jlr"}) {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ext) == 0) return path.substr(0, path.size() - 4);
  }
  return path;
}

// One object per line, keys in the order they were set.
void Print(const nlohmann::ordered_json& j) { std::cout << j.dump(-1, ' ', true) << '\n'; }

int RunBase(const std::vector<std::string>& args) {
  std::string path, type_name;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--type" && i + 1 < args.size()) {
      type_name = args[++i];
    } else if (path.empty() && !args[i].empty() && args[i][0] != '-') {
      path = args[i];
    } else {
      std::cerr << "usage: corvane-tool base PATH [--type squish|jam|msg]\n";
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: corvane-tool base PATH [--type squish|jam|msg]\n";
    return 2;
  }
  TBaseType type;
  if (!type_name.empty()) {
    if (!BaseTypeFromName(type_name, &type)) {
      std::cerr << "corvane-tool base: unknown base type '" << type_name << "'\n";
      return 2;
    }
    if (type != TBaseType::btMsg) path = StripExtension(path);
  } else if (!GuessBaseType(path, &type)) {
    path = StripExtension(path);
    if (!GuessBaseType(path, &type)) throw TCorvaneError(kUnableOpenBase, ErrorKind::kNotFound);
  }
  // Listing never creates a base.
  bool present = type == TBaseType::btMsg    ? IsDirectory(path)
                 : type == TBaseType::btSquish ? FileExists(path + ".sqd")
                                               : FileExists(path + ".jdt") && FileExists(path + ".jhr");
  if (!present) throw TCorvaneError(kUnableOpenBase, ErrorKind::kNotFound);

  auto set = CreateBase(type);
  set->SetPath(path);
  set->OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};  // bytes as stored
  set->Open();
  const bool folder = type == TBaseType::btMsg;
  for (int n = 1; n <= set->RecordCount(); ++n) {
    set->MoveTo(n, true);
    nlohmann::ordered_json j;
    j["n"] = n;
    if (!set->RecordError().empty()) {
      j["error"] = Bytes(set->RecordError());
      Print(j);
      continue;
    }
    std::string orig, dest;
    if (folder) {
      j["msgid"] = Bytes(static_cast<TMsgBase&>(*set).FileNameOf(n - 1));
      MsgAddresses(*set, &orig, &dest);
    } else {
      j["msgid"] = set->FieldAsInteger("MsgID") & 0xFFFFFFFF;
      orig = Addr4D(set->FieldAsInteger("OrigZone"), set->FieldAsInteger("OrigNet"),
                    set->FieldAsInteger("OrigNode"), set->FieldAsInteger("OrigPoint"));
      dest = Addr4D(set->FieldAsInteger("DestZone"), set->FieldAsInteger("DestNet"),
                    set->FieldAsInteger("DestNode"), set->FieldAsInteger("DestPoint"));
    }
    j["from"] = Bytes(set->FieldAsString("From"));
    j["to"] = Bytes(set->FieldAsString("To"));
    j["subject"] = Bytes(set->FieldAsString("Subj"));
    j["attr"] = set->FieldAsInteger("Attr") & 0xFFFFFFFF;
    j["orig"] = orig;
    j["dest"] = dest;
    if (folder) {
      j["written"] = StampText(StampFromUnix(ParseFtscDate(set->FieldAsString("FTSC_date"))));
      j["arrived"] = "";
    } else {
      j["written"] = StampField(*set, "TimeWritten", "DateWritten");
      j["arrived"] = StampField(*set, "TimeArrived", "DateArrived");
    }
    j["ftsc_date"] = Bytes(set->FieldAsString("FTSC_date"));
    j["kludges"] = Bytes(set->FieldAsString("Kludges"));
    j["text"] = Bytes(set->FieldAsString("Text"));
    Print(j);
  }
  return 0;
}

TToolCommand kBaseCommand("base", "base PATH [--type squish|jam|msg]   list the messages of a base as JSON",
                          RunBase);

}  // namespace
}  // namespace corvane::tool
