// A posted article or mail as a client sends it, through the steps the
// gateway takes before packing (header split, MIME and charset decoding,
// the header conversion): the packed message always reads back as one, and
// a body handed over decodes as one read in place.
#include "FuzzUtil.h"
#include "comp/kwFTN/FTNPKT.h"
#include "comp/kwFTNPlus/RfcHeaders.h"
#include "platform/Error.h"
#include "server/kwServerClientThread.h"
#include "text/MimeDecode.h"
#include "text/Recode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  const bool plain = (data[0] & 1) != 0;
  const TTranslitMode mode = (data[0] & 2) != 0 ? tmAnsi : tmKoi;
  const std::string text = fuzz::Bytes(data + 1, size - 1);
  std::vector<std::string> headers;
  const std::string body = TkwServerClientThread::SplitRfcMessage(text, headers);
  TFTNPKT pkt;
  TFTNMsg& m = pkt.AddMessage();
  try {
    // A body handed over (a large mail, recoded in its own memory) decodes
    // to what the same body read in place does.
    const TMimeDecoder decoder(CharsetOfTranslit(mode), kBaseCharset);
    fuzz::Require(decoder.DecodeOwned(headers, body).Body == decoder.Decode(headers, body).Body,
                  "a body decodes differently when handed over");
    TDecodedMessage decoded = DecodeForFtn(headers, body, mode);
    // The body as lines (a post) or kept in one piece (a mail).
    if ((data[0] & 8) != 0)
      m.Body.TakeText(decoded.Body);
    else
      m.Body.SetText(decoded.Body);
    TUserInfo user;
    ApplyRfcHeaders(m, decoded.Headers, "2:5020/1", plain, (data[0] & 4) != 0 ? &user : nullptr);
  } catch (const TCorvaneError& e) {
    // A header line without a colon refuses the post; nothing is packed.
    fuzz::Require(e.Kind() == ErrorKind::kInvalidArgument, "a refusal that is not the client's fault");
    return 0;
  }
  m.InvalidateOldTechInfo();
  try {
    TFTNPKT::CheckReadsBack(pkt.Build(TDateTimeParts{2026, 12, 13, 6, 30, 0, 0}), 1);
  } catch (const TCorvaneError& e) {
    fuzz::Require(false, e.what());
  }
  return 0;
}
