/*
 * Checks a configuration without serving from it and collects every problem with its file, line
 * and key instead of stopping at the first. A checker first parses the main file. It then runs a
 * fixed series of passes, each adding to one shared problem list: key names, the area file and its
 * message bases, the users file, the masquerade file, script bindings, TLS, folders and ports.
 * Settings are loaded once, after the key-name pass, and are then read by every later pass.
 * ReportProblems sorts that list by file and line, prints it with a summary, and turns it into an
 * exit status.
 */
#include "app/ConfigCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "app/ServerConfig.h"
#include "comp/kwFTN/AreasCfg.h"
#include "comp/kwFTN/UsersCfg.h"
#include "comp/kwFTN/bases/BaseFile.h"
#include "script/ScriptCfg.h"
#include "platform/Error.h"
#include "server/kwServer.h"
#include "text/CharCase.h"

namespace corvane {
namespace {

// Edit distance with adjacent transpositions (optimal string alignment).
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
  // column 0 hold the cost of building from an empty string.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // An adjacent swap counts as one edit. For "AB" against "BA", the plain steps give d[2][2] =
      // 2, and this step lowers it to d[0][0] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Backslashes written in the configuration become forward slashes, so a path given in that form
// can be looked up on the file system here.
std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

class TChecker {
 public:
  explicit TChecker(const std::string& config_path) : path_(config_path) {}

  std::vector<TConfigProblem> Run() {
    try {
      cfg_.SetPath(path_);
    } catch (const std::exception& e) {
      Error(path_, 0, "", e.what());
      return std::move(problems_);
    }
    ReadRawLines();
    KeyNames();
    // LoadSettings receives the problem list so that its own complaints land among the others. The
    // snapshot is const and shared because the port probes are handed the same pointer.
    settings_ = std::make_shared<const TSettings>(LoadSettings(cfg_, &problems_));
    AreaFile();
    UsersFile();
    Masquerade();
    ScriptBindings();
    Tls();
    Folders();
    Ports();
    return std::move(problems_);
  }

 private:
  void Add(const std::string& file, int line, const std::string& key, const std::string& message, bool error) {
    problems_.push_back({file, line, key, message, error});
  }
  void Error(const std::string& file, int line, const std::string& key, const std::string& message) {
    Add(file, line, key, message, true);
  }
  void Warning(const std::string& file, int line, const std::string& key, const std::string& message) {
    Add(file, line, key, message, false);
  }
  // A problem with the value of a key of the main configuration.
  void KeyError(const std::string& key, const std::string& message) { Error(path_, cfg_.LineOfParam(key), key, message); }
  // The line is looked up from the key, so the report points at where that key was written.
  void KeyWarning(const std::string& key, const std::string& message) {
    Warning(path_, cfg_.LineOfParam(key), key, message);
  }

  // The file's lines as written (the configuration keeps its keys
  // upper-cased), to show a key the way the sysop wrote it.
  void ReadRawLines() {
    // If the file cannot be opened, raw_lines_ stays empty, and WrittenKey then falls back to the
    // upper-cased form.
    std::ifstream in(path_, std::ios::binary);
    for (std::string line; std::getline(in, line);) raw_lines_.push_back(line);
  }
  std::string WrittenKey(int line, const std::string& upper) const {
    // line is 1-based, as LineNumbers gives it. A line outside the file, or a blank one, yields
    // the stored upper-cased key.
    if (line < 1 || static_cast<size_t>(line) > raw_lines_.size()) return upper;
    const std::string& raw = raw_lines_[static_cast<size_t>(line - 1)];
    size_t at = raw.find_first_not_of(" \t");
    if (at == std::string::npos) return upper;
    // This takes as many characters as the stored key has, starting at the first non-blank. It
    // keeps them only if they upper-case to that key. For example, "  nntpPort 119" with upper
    // "NNTPPORT" gives "nntpPort".
    std::string key = raw.substr(at, upper.size());
    return UpperCase1251(key) == upper ? key : upper;
  }

  // Every line's key is a key of the table; one that is not is a typo when
  // a key is a letter or two away, and read as another key when it begins
  // with that key's name.
  void KeyNames() {
    const auto& lines = cfg_.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      // The key is the text up to the first blank or tab. A line with neither is its whole key.
      const std::string key = lines[i].substr(0, lines[i].find_first_of(" \t"));
      if (FindKey(key) != nullptr) continue;
      const int line = cfg_.LineNumbers()[i];
      const std::string written = WrittenKey(line, key);
      const TKeyDef* prefix = nullptr;
      const TKeyDef* nearest = nullptr;
      size_t best = SIZE_MAX;
      // Every table key is tried. prefix ends as the last key, in table order, that starts the
      // line's key. nearest stays the first key found at the smallest distance, because only a
      // strictly smaller distance replaces it.
      for (const TKeyDef& k : KeyTable()) {
        const std::string name = UpperCase1251(k.Name);
        if (key.compare(0, name.size(), name) == 0) prefix = &k;
        size_t d = EditDistance(key, name);
        if (d < best) {
          best = d;
          nearest = &k;
        }
      }
      // A prefix match takes precedence over a near spelling, because such a line is still read as
      // that key rather than ignored.
      if (prefix != nullptr) {
        Warning(path_, line, written, std::string("not a key; read as ") + prefix->Name + " (a key also finds lines that begin with it)");
      } else if (nearest != nullptr && best <= std::clamp<size_t>(key.size() / 4, 1, 2)) {
        Error(path_, line, written, std::string("unknown key, ignored; did you mean ") + nearest->Name + "?");
      } else {
        Warning(path_, line, written, "unknown key, ignored");
      }
    }
  }

  // An empty AreaFile means no key named an area file. The error is placed on AreaFileKey, the key
  // the settings chose.
  void AreaFile() {
    const TNewsSettings& news = settings_->News;
    if (news.AreaFile.empty()) {
      KeyError(news.AreaFileKey, "no area file: none of AreasCfg, SquishCfg, FastechoCfg names one");
      return;
    }
    std::unique_ptr<TCustomAreasCfg> areas;
    // A FastEcho-type area file gets the FastEcho parser; any other type gets the Squish parser.
    if (news.AreaFileType == acFastEcho) areas = std::make_unique<TFastechoCfg>();
    else areas = std::make_unique<TSquishCfg>();
    try {
      areas->SetPath(news.AreaFile);
    } catch (const std::exception& e) {
      KeyError(news.AreaFileKey, e.what());
      return;
    }
    for (const auto& area : areas->EchoAreas) {
      // Passthrough areas and areas without a path have no message base to look for.
      if (area->Passthrough || area->Path.empty()) continue;
      static const char* const kSquish[] = {".sqd", ".sqi"};
      static const char* const kJam[] = {".jhr", ".jdt"};
      std::string missing;
      // Base type 3 selects the kJam extensions, and every other type selects the kSquish ones.
      // Each missing file is listed, separated by ", ".
      for (const char* ext : area->BaseType == 3 ? kJam : kSquish) {
        if (FileExists(area->Path + ext)) continue;
        missing += (missing.empty() ? "" : ", ") + area->Path + ext;
      }
      // This warning is filed against the area file itself, at the area's own line, with the area
      // tag as its key.
      if (!missing.empty())
        Warning(news.AreaFile, area->Line, area->Tag, "base files missing (the newsgroup shows empty): " + missing);
    }
  }

  // The users file is parsed only to see whether SetPath throws. The parsed result is discarded.
  void UsersFile() {
    const std::string& name = settings_->Node.UsersCfg;
    if (name.empty()) return;
    TCustomUsersCfg users;
    try {
      users.SetPath(name);
    } catch (const std::exception& e) {
      KeyError("UsersCfg", e.what());
    }
  }

  void Masquerade() {
    const std::string& name = settings_->News.AreasMasquerade;
    if (name.empty()) return;
    // The file is opened for reading and closed at once, which only tests that it can be read.
    if (std::FILE* f = std::fopen(name.c_str(), "r")) {
      std::fclose(f);
    } else {
      KeyError("AreasMasquerade", "Unable open file '" + name + "'");
    }
  }

  // WshFunction lines: four items at least, a language the host runs, a
  // script file that is there, a hook the servers call.
  void ScriptBindings() {
    const auto& lines = cfg_.Lines();
    const std::string keyword = "WSHFUNCTION";
    for (size_t i = 0; i < lines.size(); ++i) {
      // Stored lines carry upper-cased keys, so the keyword is compared upper-cased, as a prefix
      // of the line.
      if (lines[i].compare(0, keyword.size(), keyword) != 0) continue;
      const int line = cfg_.LineNumbers()[i];
      // The value begins at the first non-blank after the first blank. With no blank at all, both
      // searches give npos and the line is skipped.
      size_t value = lines[i].find_first_not_of(" \t", lines[i].find_first_of(" \t"));
      if (value == std::string::npos) continue;  // the keyword alone is ignored
      try {
        // A line that fails to parse throws and becomes one error. Otherwise the three checks run
        // independently, so one line can report several problems.
        TScriptInstruction binding(lines[i].substr(value));
        const std::string language = UpperCase1251(binding.Language);
        if (language != "JSCRIPT" && language != "JAVASCRIPT")
          Error(path_, line, "WshFunction", "unsupported script language: " + binding.Language);
        if (!FileExists(Slashes(binding.ScriptFile)))
          Error(path_, line, "WshFunction", "Unable open script file: " + binding.ScriptFile);
        const std::string hook = UpperCase1251(binding.Name);
        if (hook != "ISIPVALID" && hook != "ISUSERVALID")
          Warning(path_, line, "WshFunction", "no server calls a hook named " + binding.Name);
      } catch (const std::exception& e) {
        Error(path_, line, "WshFunction", e.what());
      }
    }
  }

  void Tls() {
    try {
      // The TLS context is built only to see whether it fails. A message that begins with
      // "TLSKeyFile" is blamed on that key, and any other on TLSCertificateFile.
      MakeTlsContext(settings_->Tls);
    } catch (const std::exception& e) {
      const std::string message = e.what();
      const char* key = message.rfind("TLSKeyFile", 0) == 0 ? "TLSKeyFile" : "TLSCertificateFile";
      KeyError(key, message);
    }
  }

  void Folders() {
    const std::string& pkt_dir = settings_->Node.PktDir;
    if (pkt_dir.empty()) {
      KeyWarning("PktDir", "empty: packets are written into the configuration's folder");
    } else if (!IsDirectory(Slashes(pkt_dir)) || access(Slashes(pkt_dir).c_str(), W_OK) != 0) {
      KeyError("PktDir", "not a writable directory: " + pkt_dir);
    }
    const std::string& mailbox = settings_->MailDrop.MailBox;
    if (!mailbox.empty() && !IsDirectory(Slashes(mailbox)))
      KeyWarning("POP3MailBox", "not a directory (POP3 users find no mail): " + mailbox);
  }

  // Each port the servers would open is free, and no two servers share one.
  void Ports() {
    // slot is a member pointer into TSettings selecting one server's settings. The TLS variants
    // reuse their plain server's address key.
    struct TPort {
      TServerSlot slot;
      const char* port_key;
      const char* address_key;
    };
    // TLS counts as configured when either the certificate file or the key file is given.
    const bool tls = !settings_->Tls.CertificateFile.empty() || !settings_->Tls.KeyFile.empty();
    const TPort ports[] = {
        {&TSettings::NNTP, "NNTPPort", "NNTPAddress"},   {&TSettings::SMTP, "SMTPPort", "SMTPAddress"},
        {&TSettings::POP3, "POP3Port", "POP3Address"},   {&TSettings::NNTPS, "NNTPSPort", "NNTPAddress"},
        {&TSettings::SMTPS, "SMTPSPort", "SMTPAddress"}, {&TSettings::POP3S, "POP3SPort", "POP3Address"},
    };
    std::map<int, const char*> used;
    for (const TPort& p : ports) {
      const TServerSettings& own = (*settings_).*p.slot;
      // An implicit-TLS server is checked only when TLS is configured and that server has TlsPort
      // set. Port 0 is skipped because the system picks a free port then.
      if (own.ImplicitTls && !(tls && own.TlsPort)) continue;
      if (own.Port == 0) continue;  // any free port
      // The first key to claim a port keeps it, and a later one gets the error. For example,
      // NNTPPort 119 and then NNTPSPort 119 gives "port 119 is given to NNTPPort too" on
      // NNTPSPort.
      if (auto [it, fresh] = used.emplace(own.Port, p.port_key); !fresh) {
        KeyError(p.port_key, "port " + std::to_string(own.Port) + " is given to " + it->second + " too");
        continue;
      }
      // A real listener is opened and closed at once, so a port already held by any process, or
      // one that cannot be bound, shows up here.
      TkwServer probe;
      probe.SetSettings(settings_, p.slot);
      try {
        probe.Open();
        probe.Close();
      } catch (const std::exception& e) {
        const std::string message = e.what();
        // An error text about the IP address is blamed on the address key, and any other error on
        // the port key.
        KeyError(message.find("is not an IP address") != std::string::npos ? p.address_key : p.port_key, message);
      }
    }
  }

  std::string path_;
  std::vector<std::string> raw_lines_;
  // Lines() and LineNumbers() are parallel: entry i of the second is the file line of entry i of
  // the first.
  TTextCfg cfg_;
  TSettingsSnapshot settings_;
  std::vector<TConfigProblem> problems_;
};

}  // namespace

// Each call uses a fresh checker, so no problems carry over between calls.
std::vector<TConfigProblem> CheckConfiguration(const std::string& config_path) { return TChecker(config_path).Run(); }

int ReportProblems(const std::vector<TConfigProblem>& problems, std::ostream& out) {
  std::vector<TConfigProblem> sorted = problems;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TConfigProblem& a, const TConfigProblem& b) {
    return a.File != b.File ? a.File < b.File : a.Line < b.Line;
  });
  size_t errors = 0;
  for (const TConfigProblem& p : sorted) {
    out << p.File;
    if (p.Line > 0) out << ':' << p.Line;
    out << (p.Error ? ": error: " : ": warning: ");
    if (!p.Key.empty()) out << p.Key << ": ";
    out << p.Message << '\n';
    if (p.Error) ++errors;
  }
  out << errors << " error(s), " << sorted.size() - errors << " warning(s)\n";
  // Warnings alone give exit status 0; one or more errors give 1.
  return errors > 0 ? 1 : 0;
}

}  // namespace corvane
