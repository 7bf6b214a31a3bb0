// corvane-tool pkt FILE: the header and the messages of a type 2+ packet.
// A damaged packet prints what could be read, then an error object, and
// exits with status 1.
#include <cstdio>

#include "ModelJson.h"
#include "ToolCommand.h"
#include "comp/kwFTN/PktReader.h"
#include "platform/Coding.h"
#include "platform/Error.h"

namespace corvane::tool {
namespace {

std::string Addr4d(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  return TCommonAddress(zone, net, node, point).GetAs4dString();
}

// Month is stored zero-based, hence the +1 in the printed date. When the main zone word is 0, the
// Q zone field is used instead.
TOrderedJson HeaderObject(const TPacketHeader& h) {
  char date[40];
  std::snprintf(date, sizeof date, "%04u-%02u-%02u %02u:%02u:%02u", h.Year, h.Month + 1u, h.Day,
                h.Hour, h.Minute, h.Second);
  TOrderedJson j;
  j["orig"] = Addr4d(h.OrigZone ? h.OrigZone : h.QOrigZone, h.OrigNet, h.OrigNode, h.OrigPoint);
  j["dest"] = Addr4d(h.DestZone ? h.DestZone : h.QDestZone, h.DestNet, h.DestNode, h.DestPoint);
  j["date"] = date;
  j["password"] = Bytes(FixedText(h.Password, sizeof h.Password));
  j["type"] = h.PacketType;
  j["capability"] = h.CapWord;
  return j;
}

// Splits the packed text into kludges, body, tear and origin. Kludges become [name, value] pairs,
// and body lines are joined with CR, with none after the last line.
TOrderedJson MessageObject(const TPackedMsg& m) {
  TMsgTextParts parts = SplitMsgText(m.Text);
  TOrderedJson kludges = TOrderedJson::array();
  for (const auto& k : parts.Kludges) kludges.push_back({Bytes(k.Name), Bytes(k.Value)});
  std::string body;
  for (size_t i = 0; i < parts.Body.size(); ++i) {
    if (i > 0) body.push_back('\r');
    body.append(parts.Body[i]);
  }
  TOrderedJson j;
  j["orig_node"] = m.OrigNode;
  j["dest_node"] = m.DestNode;
  j["orig_net"] = m.OrigNet;
  j["dest_net"] = m.DestNet;
  j["attr"] = m.Attr;
  j["cost"] = m.Cost;
  j["date"] = Bytes(m.DateTime);
  j["to"] = Bytes(m.ToName);
  j["from"] = Bytes(m.FromName);
  j["subject"] = Bytes(m.Subject);
  j["kludges"] = std::move(kludges);
  j["body"] = Bytes(body);
  // tear is null only when no tear line was found. origin is null whenever the origin line is
  // empty.
  j["tear"] = parts.HasTear ? TOrderedJson(Bytes(parts.Tear)) : TOrderedJson(nullptr);
  j["origin"] = parts.OriginLine.empty() ? TOrderedJson(nullptr) : TOrderedJson(Bytes(parts.OriginLine));
  return j;
}

// The header is printed before any message. If reading throws, the objects already printed stay in
// the output, followed by the error object.
int RunPkt(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "usage: corvane-tool pkt FILE\n";
    return 2;
  }
  try {
    TPktReader reader = TPktReader::FromFile(args[0]);
    PrintOrdered(HeaderObject(reader.Header()));
    TPackedMsg m;
    while (reader.Next(&m)) PrintOrdered(MessageObject(m));
  } catch (const TCorvaneError& e) {
    PrintOrdered(ErrorObject(e.what()));
    return 1;
  }
  return 0;
}

const TToolCommand kPkt("pkt", "pkt FILE                 show the header and messages of a packet", RunPkt);

}  // namespace
}  // namespace corvane::tool
