// The packet writer given any bytes in any field of one to three messages:
// what it builds always reads back with the packet reader as exactly the
// messages it was given, every name within its field size, and a message
// packed in parts is the same bytes as packed whole.
#include "FuzzUtil.h"
#include "comp/kwFTN/FTNPKT.h"
#include "comp/kwFTN/PktReader.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  const size_t count = 1 + data[0] % 3;
  const std::vector<std::string> f = fuzz::Fields(fuzz::Bytes(data + 1, size - 1), 11);
  TFTNPKT pkt;
  pkt.SetPassword(f[10]);
  for (size_t i = 0; i < count; ++i) {
    TFTNMsg& m = pkt.AddMessage();
    m.Header.FromName = f[0];
    m.Header.ToName = f[1];
    m.Header.Subject = f[2];
    m.Header.DateTime = f[3];
    m.Kludges.Add(TKludge("RFC-X:", f[4]));
    m.Kludges.Import(f[5]);
    m.Body.SetText(f[6]);
    m.Body.Lines.push_back(f[6]);
    // A text kept in one piece (a large mail), as it is: NULs included.
    if ((data[0] & 4) != 0) m.Body.Rest = f[6];
    m.TearLine = f[7];
    m.Origin = f[8];
    m.TailKludges.Add(TKludge("Via", f[9]));
    m.TailKludges2.Import(f[9]);
  }
  // Packed in parts (the writer of a large mail), a message is the same bytes.
  for (size_t i = 0; i < count; ++i) {
    std::string whole, parts;
    pkt.Message(i).AppendPacked(&whole);
    pkt.Message(i).WritePacked([&parts](std::string_view part) { parts.append(part); });
    fuzz::Require(parts == whole, "a message packed in parts differs");
  }
  const std::string packet = pkt.Build(TDateTimeParts{2026, 12, 13, 6, 30, 0, 0});
  try {
    TFTNPKT::CheckReadsBack(packet, count);
  } catch (const TCorvaneError& e) {
    fuzz::Require(false, e.what());
  }
  return 0;
}
