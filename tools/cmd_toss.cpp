// corvane-tool toss PKT BASE [--type squish|jam]: appends the messages of a
// packet to an echo area's base, as a tosser would import them: the AREA
// line dropped, the leading ^A lines stored as the control text, the rest
// (text, tear, origin, SEEN-BY, PATH) as the message text, bytes unchanged.
// Enough to read posts back through the news gateway in tests; it routes
// nothing and checks no AREA tag, dupes or SEEN-BYs.
#include <iostream>
#include <string>
#include <vector>

#include "ToolCommand.h"
#include "ModelJson.h"
#include "comp/kwFTN/PktReader.h"
#include "comp/kwFTN/bases/FTNDataSet.h"
#include "platform/Error.h"

namespace corvane::tool {
namespace {

void Store(TFTNDataSet& base, const TPackedMsg& m) {
  std::string control, text;
  size_t pos = 0;
  bool head = true, first = true;
  while (pos < m.Text.size()) {
    size_t cr = m.Text.find('\r', pos);
    size_t end = cr == std::string::npos ? m.Text.size() : cr;
    std::string_view line = std::string_view(m.Text).substr(pos, end - pos);
    pos = cr == std::string::npos ? m.Text.size() : cr + 1;
    const bool area_line = first && line.starts_with("AREA:");
    first = false;
    if (area_line) continue;
    if (head && line.starts_with('\x01')) {
      control.append(line);
      continue;
    }
    head = false;
    text.append(line);
    text.push_back('\r');
  }
  base.Insert();
  base.SetFieldAsInteger("Attr", m.Attr);
  base.SetFieldAsString("From", m.FromName);
  base.SetFieldAsString("To", m.ToName);
  base.SetFieldAsString("Subj", m.Subject);
  base.SetFieldAsInteger("OrigNet", m.OrigNet);
  base.SetFieldAsInteger("OrigNode", m.OrigNode);
  base.SetFieldAsInteger("DestNet", m.DestNet);
  base.SetFieldAsInteger("DestNode", m.DestNode);
  base.SetFieldAsString("FTSC_date", m.DateTime);
  base.SetFieldAsString("Kludges", control);
  base.SetFieldAsString("Text", text);
  base.Post();
}

int RunToss(const std::vector<std::string>& args) {
  const char* usage = "usage: corvane-tool toss PKT BASE [--type squish|jam]\n";
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--type")) {
    std::cerr << usage;
    return 2;
  }
  TBaseType type = TBaseType::btSquish;
  if (args.size() == 4) {
    if (args[3] == "jam") {
      type = TBaseType::btJAM;
    } else if (args[3] != "squish") {
      std::cerr << usage;
      return 2;
    }
  }
  try {
    TPktReader reader = TPktReader::FromFile(args[0]);
    auto base = CreateBase(type);
    base->SetPath(args[1]);
    base->OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};  // bytes as in the packet
    base->Open();
    TPackedMsg m;
    int count = 0;
    while (reader.Next(&m)) {
      Store(*base, m);
      ++count;
    }
    base->Close();
    PrintLine({{"tossed", count}});
  } catch (const TCorvaneError& e) {
    PrintOrdered(ErrorObject(e.what()));
    return 1;
  }
  return 0;
}

const TToolCommand kToss("toss", "toss PKT BASE [--type squish|jam]  append a packet's messages to an echo base", RunToss);

}  // namespace
}  // namespace corvane::tool
