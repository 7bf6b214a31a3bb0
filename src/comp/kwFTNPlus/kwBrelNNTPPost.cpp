// Posting through the news gateway: each posted article becomes one FTN
// echomail message per newsgroup, all of them in one outbound packet in
// PktDir, followed by the PostFlag file that wakes the tosser. Nothing is
// written into the message bases.
#include <fstream>

#include "Version.h"
#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTNPlus/MsgIdSerial.h"
#include "comp/kwFTNPlus/RfcHeaders.h"
#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"
#include "platform/Error.h"
#include "text/CharCase.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// Refusals of BeginSaveArticles.
enum : int {
  kPostAccepted = 0,
  kPostReadOnly = 1,
  kPostNotReadable = 2,
  kPostUnknownGroup = 3,
  kPostDenied = 10,
};

constexpr const char* kDefaultOrigin = "Default Corvane Origin";

// The masquerade section that names an area's newsgroup: the tag, or the tag
// behind its group's distribution prefix.
bool MasqueradeAdmits(const TAreaMasquerade& masq, const TNewsArea& area, const std::string& upper_name) {
  bool permission = true;
  masq.FindAreaTag(area.Tag, std::string(), upper_name, &permission);
  if (!permission || masq.MasqueradeFile().empty()) return permission;
  TIniFile ini(masq.MasqueradeFile());
  std::string section = area.Tag;
  if (area.Group != 0) {
    std::string d = ini.ReadString("Group " + std::string(1, area.Group), "distrib");
    if (!d.empty()) section = d + "." + section;
  }
  if (ini.SectionHasKeys(section)) return masq.CheckAccess(section, upper_name);
  return true;
}

}  // namespace

int TkwBrelNNTPServerThread::BeginSaveArticles(const std::vector<std::string>& groups) {
  // A post without a newsgroup would make an empty packet.
  if (groups.empty()) return kPostUnknownGroup;
  for (const std::string& name : groups) {
    const TNewsArea* area = AreaOf(name);
    if (area == nullptr) return kPostUnknownGroup;
    const std::string& read = current_user_.Groups;
    bool readable = (area->Group != 0 && read.find(area->Group) != std::string::npos) ||
                    read.find('*') != std::string::npos;
    if (!readable) return kPostNotReadable;
    if (IsReadOnlyGroup(area->Group, current_user_.ROGroups)) return kPostReadOnly;
    if (!MasqueradeAdmits(masquerade_, *area, login_upper_name_)) return kPostDenied;
  }
  if (!post_packet_) {
    post_packet_ = std::make_unique<TFTNPKT>();
    post_packet_->SetPath(node_.PktDir);
    post_packet_->SetOrigAddr(TCommonAddress(node_.PktOrigAddress).GetAsFTSStruct());
    post_packet_->SetDestAddr(ftn_address_.GetAsFTSStruct());
  }
  // The post's serial is taken by its first message (a state file that
  // cannot be written then refuses the post with the reason).
  post_serial_.reset();
  return kPostAccepted;
}

bool TkwBrelNNTPServerThread::DoSaveArticle(const std::string& group, const std::string& article) {
  if (!post_packet_) throw TCorvaneError("No packet for the post", ErrorKind::kGeneral);
  const TNewsArea* area = AreaOf(group);
  if (area == nullptr) throw TCorvaneError("Unknown newsgroup " + group, ErrorKind::kInvalidArgument);
  const TDateTime now = NowLocal();

  auto msg = std::make_unique<TFTNMsg>();
  TFTNMsg& m = *msg;
  // The echo tag of the area the newsgroup shows, whatever name the
  // masquerade file gave it.
  m.Kludges.KludgeByName("AREA:").Value = UpperCase1251(area->Tag);
  TCommonAddress user_addr = current_user_;
  // One serial for the whole post: the copies of an article in several
  // areas are one message to the FTN (same MSGID).
  if (!post_serial_) post_serial_ = NextMsgIdSerial();
  m.Kludges.KludgeByName("MSGID:").Value = user_addr.GetAsString() + " " + FormatMsgIdSerial(*post_serial_);
  m.SetOrigAddr(user_addr);
  m.SetDestAddr(ftn_address_);
  m.SetOrigTime(now);
  m.Kludges.KludgeByName("PID:").Value = std::string(CORVANE_INTERNAL_NAME) + " " + CORVANE_VERSION + "Free";
  m.Kludges.KludgeByName("NNTP-Posting-Host:").Value = LocalHostName();
  m.SetToName("All");
  m.Header.Attr = 0;

  // The session has already un-stuffed the text and taken off the
  // terminating line: what follows the header block is the body as sent.
  std::vector<std::string> raw_headers;
  std::string raw_body = SplitRfcMessage(article, raw_headers);
  TDecodedMessage text = DecodeForFtn(raw_headers, std::move(raw_body), translit_);
  std::string& body = text.Body;
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
  m.Body.SetText(body);

  TCommonAddress gate_addr = ftn_address_;
  const std::string gate = node_.DefaultInternetGate.empty() ? gate_addr.GetAsString() : node_.DefaultInternetGate;
  ApplyRfcHeaders(m, text.Headers, gate, node_.PlainFido, auth_accepted_ ? &current_user_ : nullptr);

  const std::string to = m.GetToName();
  const std::string reply(m.Kludges.ValueOf("REPLY:"));
  if ((to.empty() || to == "All") && !reply.empty() && news_.TryFoundTo) {
    std::string name = TryFoundTo(area->Tag, reply);
    if (!name.empty()) m.SetToName(name);
  }
  m.InvalidateOldTechInfo();
  if (!node_.TearLine.empty()) m.TearLine = node_.TearLine;
  if (m.Origin.empty()) m.Origin = node_.Origin.empty() ? std::string(kDefaultOrigin) : node_.Origin;
  m.Kludges.KludgeByName("FMPT").Value.clear();
  m.Kludges.KludgeByName("TOPT").Value.clear();
  if (news_.NeedSeenBy) {
    const TCommonAddress& a = ftn_address_;
    m.TailKludges.KludgeByName("SEEN-BY:").Value = std::to_string(a.Net) + "/" + std::to_string(a.Node);
  }
  MarkCodePage(m);
  post_packet_->AddMessage(std::move(msg));
  return true;
}

void TkwBrelNNTPServerThread::EndSaveArticles() {
  if (!post_packet_) return;
  // The packet gets its name only when complete; the flag follows it.
  std::unique_ptr<TFTNPKT> packet = std::move(post_packet_);
  std::string path = packet->WriteToFile();
  if (LogLevel() >= 4) Log("Packet written: " + path + "\r\n");
  if (!node_.PostFlag.empty()) {
    std::ofstream flag(node_.PostFlag, std::ios::binary | std::ios::trunc);
    // The article is stored; the tosser finds it at its next run.
    if (!flag) Log("Unable create flag file '" + node_.PostFlag + "'\r\n");
  }
}

void TkwBrelNNTPServerThread::CancelSaveArticles() { post_packet_.reset(); }

std::string TkwBrelNNTPServerThread::TryFoundTo(const std::string& area_tag, const std::string& reply_msgid) {
  const TNewsArea* area = nullptr;
  for (const auto& [name, a] : areas_)
    if (SameTextAscii(a.Tag, area_tag)) {
      area = &a;
      break;
    }
  if (area == nullptr || (area->BaseType != 2 && area->BaseType != 3)) return std::string();

  size_t blank = reply_msgid.find(' ');
  if (blank == std::string::npos) return std::string();
  const TCommonAddress wanted(std::string_view(reply_msgid).substr(0, blank));
  const std::string serial = TrimBlanks(std::string_view(reply_msgid).substr(blank + 1));
  if (serial.empty()) return std::string();

  std::unique_ptr<TFTNDataSet> base;
  try {
    base = CreateBase(area->BaseType == 3 ? TBaseType::btJAM : TBaseType::btSquish);
    base->SetPath(area->Path);
    base->Open();
  } catch (const std::exception& e) {
    Log("TryFoundTo " + area->Tag + ": " + e.what() + "\r\n");
    return std::string();
  }
  // Newest first: a reply is usually to a recent message. The header
  // records carry the MSGID, so no message text is read.
  TMsgHeaderInfo info;
  for (int i = base->RecordCount(); i-- > 0;) {
    if (!base->ReadMsgHeader(i, info)) continue;
    if (info.msgid.find(serial) == std::string::npos) continue;
    size_t b = info.msgid.find(' ');
    TCommonAddress a(std::string_view(info.msgid).substr(0, b == std::string::npos ? info.msgid.size() : b));
    if (a.Zone == wanted.Zone && a.Net == wanted.Net && a.Node == wanted.Node && a.Point == wanted.Point &&
        !info.from.empty())
      return info.from;  // already in the base's code page, as the header wants it
  }
  return std::string();
}

}  // namespace corvane
