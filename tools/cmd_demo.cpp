// corvane-tool demo DIR: writes a small FTN node to try the gateway with: the
// main configuration (ports 1119, 1025, 1110), a Squish-style area file, a
// users file and three Squish echo bases written through TSquishBase, with
// threaded conversations and Russian text in code page 866, as a real node
// keeps it. Existing files of the same names are replaced; a base that exists
// already is left alone (run it on an empty folder for a fresh node).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ToolCommand.h"
#include "comp/kwFTN/bases/SquishBase.h"
#include "platform/Error.h"

namespace corvane::tool {
namespace {

namespace fs = std::filesystem;

// UTF-8 text of this file -> code page 866 (ASCII and the Russian alphabet).
std::string Cp866(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // ASCII bytes are copied as they are. So is a lead byte at the very end that has no second
    // byte to pair with.
    if (c < 0x80 || i + 1 >= utf8.size()) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Decodes a two-byte UTF-8 sequence from the low five bits of the lead byte and the low six
    // bits of the next byte. For example, 0xD0 0x90 gives (0x10 << 6) | 0x10 = 0x410, which the
    // next test maps to 0x80.
    unsigned cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f);
    // Code points 0x410..0x43F go to 0x80..0xAF in one run, and 0x440..0x44F go to 0xE0..0xEF. Any
    // other pair decoded here becomes '?'.
    if (cp >= 0x410 && cp <= 0x43f)
      out.push_back(static_cast<char>(0x80 + (cp - 0x410)));
    else if (cp >= 0x440 && cp <= 0x44f)
      out.push_back(static_cast<char>(0xe0 + (cp - 0x440)));
    else if (cp == 0x401)
      out.push_back(static_cast<char>(0xf0));
    else if (cp == 0x451)
      out.push_back(static_cast<char>(0xf1));
    else
      out.push_back('?');
  }
  return out;
}

// UTF-8 text of this file -> Windows-1251 (ASCII and the Russian alphabet).
std::string Cp1251(std::string_view utf8) {
  // Works on the code page 866 result. ASCII bytes and the '?' Cp866 writes for unknown pairs pass
  // through unchanged.
  std::string out = Cp866(utf8);
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The 0x80..0xAF run moves up by 0x40 and the 0xE0..0xEF run by 0x10. For example, 0x80
    // becomes 0xC0 and 0xE0 becomes 0xF0.
    if (c >= 0x80 && c <= 0xaf)
      ch = static_cast<char>(0xc0 + (c - 0x80));  // А..п
    else if (c >= 0xe0 && c <= 0xef)
      ch = static_cast<char>(0xf0 + (c - 0xe0));  // р..я
    else if (c == 0xf0)
      ch = static_cast<char>(0xa8);  // Ё
    else if (c == 0xf1)
      ch = static_cast<char>(0xb8);  // ё
  }
  return out;
}

// A paragraph as FTN editors store one: a single line of 3,001 characters.
std::string LongParagraph() {
  std::string p;
  // Appends numbered sentences until at least 3,001 bytes exist, then trims to exactly 3,001 and
  // makes the last byte a period. No line break is ever added.
  for (int i = 1; p.size() < 3001; ++i) p += "Sentence " + std::to_string(i) + " of one long FTN paragraph. ";
  p.resize(3001);
  p.back() = '.';
  return p;
}

// One demo echo message, written in UTF-8. WriteBase encodes its texts according to chrs and turns
// it into a Squish record.
struct TDemoMessage {
  const char* from;
  const char* from_addr;  // z:n/f[.p]
  const char* to;
  const char* subject;
  const char* serial;     // MSGID serial
  int reply_to;           // index of the message this answers, -1 for none
  // The body "@long" is not printed: WriteBase replaces it with LongParagraph().
  const char* body;       // lines separated by "\n"
  const char* chrs = "CP866 2";  // the CHRS kludge: the charset texts are stored in
};

// One echo area. Its tag, file and group letter feed the EchoArea line in areas.cfg, and file also
// names the base under bases/.
struct TDemoArea {
  const char* tag;
  const char* file;
  char group;
  const char* description;
  std::vector<TDemoMessage> messages;
};

// A fresh copy is built on each call, and RunDemo calls it twice, in the same order. Each reply_to
// must index an earlier message of the same area, because WriteBase looks it up among the MSGIDs
// already produced.
std::vector<TDemoArea> DemoAreas() {
  return {
      {"DEMO.TALK",
       "talk",
       'A',
       "Talk about anything",
       {
           {"Ivan Petrov", "2:9999/99.1", "All", "Welcome to the demo node", "65a00001", -1,
            "Hello All,\n\nthis is the first message of the DEMO.TALK echo.\nRead it with any newsreader."},
           {"Sergey Sidorov", "2:9999/12", "Ivan Petrov", "Re: Welcome to the demo node", "65a00002", 0,
            "Hello Ivan!\n\nIP> Read it with any newsreader.\n\nslrn and tin both work here."},
           {"Ivan Petrov", "2:9999/99.1", "Sergey Sidorov", "Re: Welcome to the demo node", "65a00003", 1,
            "SS> slrn and tin both work here.\n\nGood to hear. A line with a single dot follows:\n.\nand the "
            "article goes on after it."},
           {"Anna Smirnova", "2:9999/34", "All", "Points wanted", "65a00004", -1,
            "Who wants to become a point of this node?\nWrite to the sysop."},
       }},
      {"DEMO.RUSSIAN",
       "russian",
       'A',
       "Русская эха",
       {
           {"Иван Петров", "2:9999/99.1", "Всем", "Привет всем!", "65a00101", -1,
            "Здравствуйте, уважаемые подписчики!\n\nЭто сообщение написано в кодировке CP866.\nЁжик в тумане."},
           {"Сергей Сидоров", "2:9999/12", "Иван Петров", "Re: Привет всем!", "65a00102", 0,
            "Привет, Иван!\n\nИП> Это сообщение написано в кодировке CP866.\n\nВсё читается отлично."},
           {"Иван Петров", "2:9999/99.1", "Сергей Сидоров", "Re: Привет всем!", "65a00103", 1,
            "Спасибо, Сергей.\n\nС уважением, Иван."},
       }},
      {"DEMO.CHARSETS",
       "charsets",
       'A',
       "Texts in other charsets and long lines",
       {
           {"Ivan Petrov", "2:9999/99.1", "All", "A paragraph on one line", "65a00301", -1,
            "@long"},
           {"Иван Петров", "2:9999/99.1", "Всем", "Привет в UTF-8 – «ёлки»", "65a00302", -1,
            "Это сообщение в UTF-8: «кавычки», тире — и ёлки.\nCafé, naïve, 10 €.", "UTF-8 4"},
           {"Сергей Сидоров", "2:9999/12", "Иван Петров", "Привет в CP1251", "65a00303", 1,
            "Это сообщение в кодировке CP1251.\nЁжик в тумане.", "CP1251 2"},
       }},
      {"DEMO.ANNOUNCE",
       "announce",
       'B',
       "Announcements from the sysop (read-only)",
       {
           {"Sysop", "2:9999/99", "All", "Node rules", "65a00201", -1,
            "1. Be polite.\n2. Quote only what you answer.\n3. No binaries in echo areas."},
       }},
  };
}

void WriteFile(const fs::path& path, const std::string& text) {
  // Truncates any existing file of that name. Binary mode writes "\n" and code-page bytes exactly
  // as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw TCorvaneError("Unable create file: " + path.string());
  out << text;
}

// "2:9999/99.1" -> the four numbers.
void ParseAddr(const std::string& a, int64_t v[4]) {
  // Parts absent from the text stay 0. For example, "2:9999/99" gives {2, 9999, 99, 0}, since
  // sscanf stops where the point would be.
  v[0] = v[1] = v[2] = v[3] = 0;
  std::sscanf(a.c_str(), "%ld:%ld/%ld.%ld", &v[0], &v[1], &v[2], &v[3]);
}

void WriteBase(const fs::path& path, const TDemoArea& area) {
  // A base whose .sqd already exists is left untouched, so running demo again does not add the
  // same messages a second time.
  if (fs::exists(path.string() + ".sqd")) return;
  TSquishBase base;
  base.OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};  // texts are code page 866 already
  base.SetCreateMissing(true);  // the tool makes the base it fills
  base.SetPath(path.string());
  base.Open();
  const int64_t start = 1767261600;  // 2026-01-01 10:00:00
  std::vector<std::string> msgids;
  for (size_t i = 0; i < area.messages.size(); ++i) {
    const TDemoMessage& m = area.messages[i];
    // Messages of one area are 5,400 seconds apart, so the third one is written at start + 10,800.
    const int64_t written = start + static_cast<int64_t>(i) * 5400;
    std::string msgid = std::string(m.from_addr) + " " + m.serial;
    // Kept in posting order so a later reply_to can copy the MSGID of the message it answers into
    // its REPLY kludge.
    msgids.push_back(msgid);
    // Kludges are joined only by their ^A bytes, with no CR between them.
    std::string kludges = "\x01MSGID: " + msgid;
    if (m.reply_to >= 0) kludges += "\x01REPLY: " + msgids[static_cast<size_t>(m.reply_to)];
    // The literal is split after "\x01" because 'C' is a hex digit and would otherwise be taken
    // into the escape.
    kludges += "\x01PID: corvane-tool demo\x01" "CHRS: " + std::string(m.chrs);
    // Texts in the charset the CHRS kludge names.
    const std::string chrs = m.chrs;
    // A CHRS value that starts with "UTF-8" keeps the text as it is. One that starts with "CP1251"
    // goes through Cp1251, and any other through Cp866. The same encoder is applied to from, to
    // and subject.
    auto encode = [&chrs](std::string_view utf8) {
      return chrs.rfind("UTF-8", 0) == 0 ? std::string(utf8) : chrs.rfind("CP1251", 0) == 0 ? Cp1251(utf8) : Cp866(utf8);
    };
    // The long paragraph is plain ASCII and is stored without encoding.
    std::string text = std::string(m.body) == "@long" ? LongParagraph() : encode(m.body);
    // Stored FTN text separates lines with CR, so every "\n" of the body becomes '\r'.
    for (char& c : text)
      if (c == '\n') c = '\r';
    // The tear, origin, SEEN-BY and PATH lines are stored in Text after the body, as a tossed echo
    // message carries them.
    text += "\r--- corvane-tool demo\r * Origin: Corvane demo node (2:9999/99)\rSEEN-BY: 9999/12 34 99\r\x01PATH: 9999/99\r";

    // Every demo echo message is addressed to 2:9999/99, the Address set in corvane.cfg.
    int64_t orig[4], dest[4] = {2, 9999, 99, 0};
    ParseAddr(m.from_addr, orig);
    base.Insert();
    base.SetFieldAsString("From", encode(m.from));
    base.SetFieldAsString("To", encode(m.to));
    base.SetFieldAsString("Subj", encode(m.subject));
    const char* names[] = {"OrigZone", "OrigNet", "OrigNode", "OrigPoint"};
    const char* dnames[] = {"DestZone", "DestNet", "DestNode", "DestPoint"};
    for (int k = 0; k < 4; ++k) {
      base.SetFieldAsInteger(names[k], orig[k]);
      base.SetFieldAsInteger(dnames[k], dest[k]);
    }
    // Arrival is stamped 600 seconds after writing. FTSC_date below is derived from the same
    // written seconds.
    TStamp w = StampFromUnix(written), a = StampFromUnix(written + 600);
    base.SetFieldAsInteger("DateWritten", w.date);
    base.SetFieldAsInteger("TimeWritten", w.time);
    base.SetFieldAsInteger("DateArrived", a.date);
    base.SetFieldAsInteger("TimeArrived", a.time);
    base.SetFieldAsString("FTSC_date", FtscDateText(written));
    base.SetFieldAsString("Kludges", kludges);
    base.SetFieldAsString("Text", text);
    base.Post();
  }
  base.Close();
}

// Appends a 16-bit little-endian value.
void Put16(std::string* out, int64_t v) {
  // Low byte first: 0x0111 becomes the bytes 0x11, 0x01.
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

// One netmail as a *.MSG file: the 190-byte header, the kludges and text,
// a NUL. Texts are given in UTF-8 and stored in code page 866.
void WriteNetmail(const fs::path& file, const char* from, const char* from_addr, const char* to,
                  const char* to_addr, const std::string& subject, const char* body, const char* serial,
                  uint16_t attr) {
  // Keeps at most width-1 bytes and pads with NULs to width, so every field ends in at least one
  // NUL. A 40-byte subject in a 72-byte field gets 32 NULs.
  auto fixed = [](const std::string& text, size_t width) {
    std::string f = text.substr(0, width - 1);
    f.resize(width, '\0');
    return f;
  };
  int64_t orig[4], dest[4];
  ParseAddr(from_addr, orig);
  ParseAddr(to_addr, dest);
  // The serial is read as hex and taken modulo 97 to choose an hour offset. Each netmail therefore
  // gets a fixed time 0..96 hours after the base seconds.
  const int64_t written = 1767261600 + static_cast<int64_t>(std::stoul(serial, nullptr, 16) % 97) * 3600;
  // From and to are recoded here, but the subject is stored as passed, so callers recode it
  // themselves. The four fields take 36 + 36 + 72 + 20 = 164 bytes.
  std::string m = fixed(Cp866(from), 36) + fixed(Cp866(to), 36) + fixed(subject, 72) + fixed(FtscDateText(written), 20);
  // Thirteen 16-bit words follow, making 164 + 26 = 190 bytes. The attr is the twelfth word; the
  // first, fourth, eleventh and thirteenth are zero.
  for (int64_t v : {int64_t{0}, dest[2], orig[2], int64_t{0}, orig[1], dest[1], dest[0], orig[0], dest[3], orig[3],
                    int64_t{0}, static_cast<int64_t>(attr), int64_t{0}})
    Put16(&m, v);
  // INTL carries dest then orig as zone:net/node, the order MsgAddresses in cmd_base reads back.
  // Points are written only when they are nonzero, in TOPT and FMPT.
  m += "\x01INTL " + std::to_string(dest[0]) + ":" + std::to_string(dest[1]) + "/" + std::to_string(dest[2]) + " " +
       std::to_string(orig[0]) + ":" + std::to_string(orig[1]) + "/" + std::to_string(orig[2]) + "\r";
  if (dest[3] != 0) m += "\x01TOPT " + std::to_string(dest[3]) + "\r";
  // Split after "\x01" because 'F' is a hex digit; the same holds for "CHRS" below.
  if (orig[3] != 0) m += "\x01" "FMPT " + std::to_string(orig[3]) + "\r";
  m += "\x01MSGID: " + std::string(from_addr) + " " + serial + "\r\x01TZUTC: 0300\r\x01" "CHRS: CP866 2\r";
  std::string text = Cp866(body);
  for (char& c : text)
    if (c == '\n') c = '\r';
  m += text + "\r--- corvane-tool demo\r";
  // The trailing NUL ends the stored message text.
  m.push_back('\0');
  WriteFile(file, m);
}

// Netmail for the demo users, so that POP3 has something to show: a plain
// one, a Cyrillic one and one with a file attached.
void WriteDemoNetmail(const fs::path& dir) {
  // files/ holds the attachment whose path the third netmail carries as its subject.
  fs::create_directories(dir / "files");
  WriteFile(dir / "files" / "welcome.txt", "Welcome to the Corvane demo node.\nThis file came as a netmail attach.\n");
  WriteNetmail(dir / "netmail" / "1.msg", "Sysop", "2:9999/99", "Demo User", "2:9999/99.1", "Welcome, Demo User",
               "Hello Demo User,\n\nthis netmail waits for you in the POP3 mail drop.\nRead it with any mail client.",
               "65a00401", 0x0101);
  // The subject is recoded by the caller because WriteNetmail stores subjects unchanged.
  WriteNetmail(dir / "netmail" / "2.msg", "Иван Петров", "2:9999/99.1", "Demo User", "2:9999/99.1",
               Cp866("Привет по нетмейлу"), "Привет!\n\nЭто письмо написано кириллицей в кодировке CP866.",
               "65a00402", 0x0101);
  WriteNetmail(dir / "netmail" / "3.msg", "Sysop", "2:9999/99", "Demo User", "2:9999/99.1", "files/welcome.txt",
               "The file welcome.txt is attached to this netmail.", "65a00403", 0x0111);
}

// Takes exactly one argument, the target folder. Missing folders are created.
int RunDemo(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "usage: corvane-tool demo DIR\n";
    return 2;
  }
  const fs::path dir = args[0];
  // bases/ and netmail/ must exist before WriteBase and WriteNetmail open files inside them.
  fs::create_directories(dir / "bases");
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "netmail");

  // Replaced on every run, unlike the bases, which are kept once they exist.
  WriteFile(dir / "corvane.cfg",
            "; Demo node for Corvane, written by corvane-tool demo. Ports above 1024,\n"
            "; so no root rights are needed. Paths are relative to this folder.\n"
            "Address          2:9999/99\n"
            "NNTPPort         1119\n"
            "SMTPPort         1025\n"
            "POP3Port         1110\n"
            "NNTPLogFileName  nntp.log\n"
            "SMTPLogFileName  smtp.log\n"
            "POP3LogFileName  pop3.log\n"
            "NNTPLogLevel     2\n"
            "SMTPLogLevel     2\n"
            "POP3LogLevel     2\n"
            "ThreadCacheSize  7\n"
            "AreasCfg         areas.cfg\n"
            "UsersCfg         users.cfg\n"
            "DefaultGroups    AB\n"
            "DefaultROGroups  B\n"
            "NameDelimiter    .\n"
            "PktDir           out\n"
            "PostFlag         out/post.flg\n"
            "POP3MailBox      netmail\n"
            "POP3AttachFolder files\n"
            "Origin           Corvane demo node\n");

  // One EchoArea line per area: the tag, then the base path under bases/, then the group after
  // -$g, then the description recoded to code page 866 and quoted after -$n.
  std::string areas = "; Squish-style area file of the demo node.\n";
  for (const auto& a : DemoAreas())
    areas += std::string("EchoArea ") + a.tag + " bases/" + a.file + " -$ -$g" + a.group + " -$n\"" +
             Cp866(a.description) + "\"\n";
  WriteFile(dir / "areas.cfg", areas);

  // The users' groups A and B are the letters the areas use. The two point users list B again
  // after $- as read-only.
  WriteFile(dir / "users.cfg",
            "; Users of the demo node: address, ~name, #password, $groups, $-read-only, &charset.\n"
            "link 2:9999/99.1 ~\"Demo User\" #demo $AB $-B\n"
            "link 2:9999/99.2 ~\"Ansi User\" #ansi $AB $-B &ANSI\n"
            "link 2:9999/99 ~\"Sysop\" #sysop $*\n");

  // Uses the same area list as areas.cfg, so each configured path gets its base.
  for (const auto& a : DemoAreas()) WriteBase(dir / "bases" / a.file, a);
  WriteDemoNetmail(dir);
  std::cout << "Demo node written to " << dir.string() << "; start it with: corvane -c "
            << (dir / "corvane.cfg").string() << "\n";
  return 0;
}

const TToolCommand kDemo("demo", "demo DIR                              write a small demo node into DIR", RunDemo);

}  // namespace
}  // namespace corvane::tool
