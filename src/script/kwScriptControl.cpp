#include "script/kwScriptControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane_duk_heap.h"
#include "duktape.h"

namespace corvane {

namespace {

constexpr const char* kCompileSource = "JavaScript compilation error";
constexpr const char* kRuntimeSource = "JavaScript runtime error";
constexpr const char* kAddCodeName = "<code>";
constexpr int64_t kMaxScriptFile = 16 << 20;

// Never returns: the engine calls it only for an error outside every
// protected call, which this host does not make.
void FatalHandler(void*, const char* msg) {
  std::fprintf(stderr, "corvane: script engine failure: %s\n", msg ? msg : "");
  std::abort();
}

// Bytes to the engine's string encoding, one character per byte.
std::string BytesToJs(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// The engine's string back to bytes; characters above U+00FF become "?".
std::string JsToBytes(const char* p, size_t n) {
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (len == 2 && i + 1 < n && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(p[i + 1]) & 0x3Fu);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
      i += 2;
      continue;
    }
    out.push_back('?');
    i += (len > 1 && i + len <= n) ? len : 1;
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string LineOf(const std::string& text, int line) {
  if (line <= 0) return "";
  size_t pos = 0;
  for (int i = 1; i < line; ++i) {
    pos = text.find('\n', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  size_t end = text.find('\n', pos);
  return Trim(std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
}

std::string NativePath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// A value handed to a script, already in the engine's terms so that pushing
// it inside a protected call allocates nothing on the C++ side.
struct TJsArg {
  enum EKind { kUndefined, kBoolean, kNumber, kString } kind = kUndefined;
  bool boolean = false;
  double number = 0;
  std::string utf8;
};

TJsArg ToJs(const TScriptValue& v) {
  TJsArg a;
  if (v.IsBoolean()) {
    a.kind = TJsArg::kBoolean;
    a.boolean = v.Boolean();
  } else if (v.IsInteger()) {
    a.kind = TJsArg::kNumber;
    a.number = static_cast<double>(v.Integer());
  } else if (v.IsNumber()) {
    a.kind = TJsArg::kNumber;
    a.number = v.Number();
  } else if (v.IsText()) {
    a.kind = TJsArg::kString;
    a.utf8 = BytesToJs(v.Text());
  }
  return a;
}

// The callbacks below run inside duk_safe_call. An engine error leaves them
// by longjmp, so they hold nothing that needs a destructor.

duk_ret_t NewGlobalScopeCb(duk_context* main, void*) {
  duk_push_thread_new_globalenv(main);
  duk_context* ctx = duk_get_context(main, -1);
  // Without the Duktape object a script cannot install finalizers, which the
  // engine would run outside the time-out's reach.
  duk_push_global_object(ctx);
  duk_del_prop_string(ctx, -1, "Duktape");
  duk_pop(ctx);
  return 1;
}

struct TCompileArgs {
  const char* src;
  size_t len;
  const char* name;
};

duk_ret_t CompileCb(duk_context* ctx, void* udata) {
  auto* a = static_cast<TCompileArgs*>(udata);
  duk_push_string(ctx, a->name);
  duk_compile_lstring_filename(ctx, 0, a->src, a->len);
  duk_dup(ctx, -1);
  duk_dump_function(ctx);
  return 2;  // [program bytecode]
}

struct TLoadArgs {
  const char* data;
  size_t len;
};

duk_ret_t LoadCb(duk_context* ctx, void* udata) {
  auto* a = static_cast<TLoadArgs*>(udata);
  void* buf = duk_push_fixed_buffer(ctx, a->len);
  std::memcpy(buf, a->data, a->len);
  duk_load_function(ctx);
  return 1;
}

duk_ret_t CallProgramCb(duk_context* ctx, void*) {
  duk_call(ctx, 0);
  return 1;
}

struct TRunArgs {
  const char* name;
  const TJsArg* args;
  size_t count;
  bool unknown;
};

duk_ret_t RunCb(duk_context* ctx, void* udata) {
  auto* a = static_cast<TRunArgs*>(udata);
  duk_get_global_string(ctx, a->name);
  if (!duk_is_callable(ctx, -1)) {
    a->unknown = true;
    return 0;
  }
  for (size_t i = 0; i < a->count; ++i) {
    const TJsArg& arg = a->args[i];
    switch (arg.kind) {
      case TJsArg::kBoolean: duk_push_boolean(ctx, arg.boolean); break;
      case TJsArg::kNumber: duk_push_number(ctx, arg.number); break;
      case TJsArg::kString: duk_push_lstring(ctx, arg.utf8.data(), arg.utf8.size()); break;
      default: duk_push_undefined(ctx); break;
    }
  }
  duk_call(ctx, static_cast<duk_idx_t>(a->count));
  // Reduce the result to a value the caller can read without running code.
  if (duk_is_null_or_undefined(ctx, -1)) {
    duk_pop(ctx);
    duk_push_undefined(ctx);
  } else if (!duk_is_boolean(ctx, -1) && !duk_is_number(ctx, -1) && !duk_is_string(ctx, -1)) {
    duk_to_string(ctx, -1);
  }
  return 1;
}

duk_ret_t ErrorInfoCb(duk_context* ctx, void*) {
  if (duk_is_object(ctx, 0)) {
    duk_get_prop_string(ctx, 0, "lineNumber");
    duk_get_prop_string(ctx, 0, "fileName");
  } else {
    duk_push_undefined(ctx);
    duk_push_undefined(ctx);
  }
  duk_dup(ctx, 0);
  duk_safe_to_string(ctx, -1);
  return 3;  // [line file description]
}

}  // namespace

struct TkwScriptControl::TEngine {
  corvane_duk_heap_guard guard{};
  duk_context* heap = nullptr;  // the heap's own context: holds the current scope's thread
  duk_context* ctx = nullptr;   // a thread with its own global scope: where scripts run

  TEngine() {
    guard.mem_limit = kMemoryLimit;
    heap = duk_create_heap(corvane_duk_alloc, corvane_duk_realloc, corvane_duk_free, &guard,
                           FatalHandler);
    if (heap == nullptr) throw TCorvaneError("Unable to start the script engine");
  }
  ~TEngine() { duk_destroy_heap(heap); }
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  void NewGlobalScope() {
    ctx = nullptr;
    duk_set_top(heap, 0);  // drops the old scope; the engine frees it
    if (duk_safe_call(heap, NewGlobalScopeCb, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
      duk_set_top(heap, 0);
      throw TCorvaneError("Unable to start the script engine");
    }
    ctx = duk_get_context(heap, -1);
  }
};

TkwScriptControl::TkwScriptControl() : engine_(std::make_unique<TEngine>()) {
  engine_->NewGlobalScope();
}

TkwScriptControl::~TkwScriptControl() = default;

bool TkwScriptControl::IsSupportedLanguage(std::string_view language) {
  auto same = [&](std::string_view want) {
    if (language.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      char c = language[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  return same("jscript") || same("javascript");
}

void TkwScriptControl::SetLanguage(const std::string& language) {
  // Every supported language is the one engine: the code added so far stays.
  language_ = language;
  CheckLanguage();
}

void TkwScriptControl::CheckLanguage() const {
  if (!IsSupportedLanguage(language_)) {
    throw TCorvaneError("Unsupported script language: " + language_, ErrorKind::kNotSupported);
  }
}

void TkwScriptControl::Reset() { engine_->NewGlobalScope(); }

void TkwScriptControl::StopAllScripts() { corvane_duk_stop_all_scripts(); }

void TkwScriptControl::Arm() {
  auto& g = engine_->guard;
  g.expired = 0;
  g.armed = 0;
  if (timeout_ms_ > 0) {
    int64_t ms = timeout_ms_ > (int64_t{1} << 40) ? (int64_t{1} << 40) : timeout_ms_;
    g.deadline_ns = corvane_duk_now_ns() + ms * 1000000;
    g.armed = 1;
  }
}

void TkwScriptControl::Disarm() {
  engine_->guard.armed = 0;
  engine_->guard.expired = 0;
}

std::string TkwScriptControl::SourceLine(const std::string& file_name, int line) const {
  if (file_name == kAddCodeName) return LineOf(added_code_, line);
  auto it = cache_.find(file_name);
  return it == cache_.end() ? std::string() : LineOf(it->second.source, line);
}

// The failed call's error value is on top of the stack; the guard is still
// armed, so nothing the error's own code does can run away either.
void TkwScriptControl::ReportFailure(bool compiling, const std::string& file_name) {
  duk_context* ctx = engine_->ctx;
  if (engine_->guard.expired) {
    Disarm();
    duk_set_top(ctx, 0);
    Reset();
    if (OnTimeout) OnTimeout(*this);
    throw TScriptReportedError("Script timeout");
  }
  int line = 0;
  std::string where = file_name;
  std::string description = "Error";
  if (duk_safe_call(ctx, ErrorInfoCb, nullptr, 1, 3) == DUK_EXEC_SUCCESS) {
    if (duk_is_number(ctx, -3)) line = duk_get_int(ctx, -3);
    duk_size_t n = 0;
    if (const char* f = duk_get_lstring(ctx, -2, &n)) where = JsToBytes(f, n);
    if (const char* d = duk_get_lstring(ctx, -1, &n)) description = JsToBytes(d, n);
  }
  bool timed_out = engine_->guard.expired != 0;
  Disarm();
  duk_set_top(ctx, 0);
  if (timed_out) {
    Reset();
    if (OnTimeout) OnTimeout(*this);
    throw TScriptReportedError("Script timeout");
  }
  // A script stopped half-way may have left its globals in any state (or
  // the memory full): the next call starts from a fresh global scope.
  if (!compiling) Reset();
  error_.Clear();
  error_.Source = compiling ? kCompileSource : kRuntimeSource;
  error_.Description = description;
  error_.Line = line;
  error_.Column = 0;
  error_.Text = SourceLine(where, line);
  if (OnError) OnError(*this);
  throw TScriptReportedError(description);
}

void TkwScriptControl::Compile(const std::string& code, const std::string& file_name,
                               std::string* bytecode) {
  duk_context* ctx = engine_->ctx;
  duk_set_top(ctx, 0);
  std::string_view text = code;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte order mark
  std::string src = BytesToJs(text);
  std::string name = BytesToJs(file_name);
  TCompileArgs args{src.data(), src.size(), name.c_str()};
  ++compile_count_;
  if (duk_safe_call(ctx, CompileCb, &args, 0, 2) != DUK_EXEC_SUCCESS) {
    duk_pop(ctx);  // the padding; the error stays on top
    Arm();
    ReportFailure(true, file_name);
  }
  duk_size_t n = 0;
  const void* data = duk_get_buffer_data(ctx, -1, &n);
  bytecode->assign(static_cast<const char*>(data), n);
  duk_pop(ctx);  // [program]
}

void TkwScriptControl::LoadBytecode(const std::string& bytecode) {
  duk_context* ctx = engine_->ctx;
  duk_set_top(ctx, 0);
  TLoadArgs args{bytecode.data(), bytecode.size()};
  if (duk_safe_call(ctx, LoadCb, &args, 0, 1) != DUK_EXEC_SUCCESS) {
    duk_set_top(ctx, 0);
    throw TCorvaneError("Unable to load compiled script: " + script_file_);
  }
}

void TkwScriptControl::RunTopLevel() {
  duk_context* ctx = engine_->ctx;
  Arm();
  if (duk_safe_call(ctx, CallProgramCb, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
    ReportFailure(false, script_file_);
  }
  Disarm();
  duk_set_top(ctx, 0);
}

void TkwScriptControl::AddCode(const std::string& code) {
  CheckLanguage();
  added_code_ = code;
  std::string bytecode;
  Compile(code, kAddCodeName, &bytecode);
  RunTopLevel();
}

void TkwScriptControl::LoadFromFile(const std::string& path) {
  CheckLanguage();
  std::string native = NativePath(path);
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw TCorvaneError("Unable open script file: " + path, ErrorKind::kNotFound);
  }
  struct TFd {
    int fd;
    ~TFd() { ::close(fd); }
  } guard{fd};
  script_file_ = path;

  TCachedFile stamp;
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.size = st.st_size;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;

  auto it = cache_.find(path);
  if (it != cache_.end() && it->second.mtime_ns == stamp.mtime_ns &&
      it->second.ctime_ns == stamp.ctime_ns && it->second.size == stamp.size &&
      it->second.dev == stamp.dev && it->second.ino == stamp.ino) {
    LoadBytecode(it->second.bytecode);
    RunTopLevel();
    return;
  }
  if (it != cache_.end()) {
    // The file changed: what its old text declared must not outlive it.
    cache_.erase(it);
    Reset();
  }
  if (stamp.size > kMaxScriptFile) {
    throw TCorvaneError("Script file too large: " + path);
  }
  std::string text;
  text.resize(static_cast<size_t>(stamp.size));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  if (text.empty()) return;  // nothing to add

  stamp.source = text;
  // The entry is kept before compiling so that a compilation error can show
  // the offending line; it holds no code until the compile succeeds.
  TCachedFile& entry = cache_[path] = std::move(stamp);
  try {
    Compile(text, path, &entry.bytecode);
  } catch (...) {
    // Keep the text for the error line just logged, but not as a cache hit.
    entry.mtime_ns = -1;
    throw;
  }
  RunTopLevel();
}

TScriptValue TkwScriptControl::Run(const std::string& name, const std::vector<TScriptValue>& args) {
  CheckLanguage();
  std::vector<TJsArg> js;
  js.reserve(args.size());
  for (const auto& a : args) js.push_back(ToJs(a));
  std::string js_name = BytesToJs(name);
  TRunArgs run{js_name.c_str(), js.data(), js.size(), false};

  duk_context* ctx = engine_->ctx;
  duk_set_top(ctx, 0);
  Arm();
  if (duk_safe_call(ctx, RunCb, &run, 0, 1) != DUK_EXEC_SUCCESS) {
    ReportFailure(false, script_file_);
  }
  Disarm();
  if (run.unknown) {
    duk_set_top(ctx, 0);
    error_.Clear();
    error_.Source = kRuntimeSource;
    error_.Description = "Unknown function: " + name;
    if (OnError) OnError(*this);
    throw TScriptReportedError("Unknown function: " + name);
  }
  TScriptValue result;
  if (duk_is_boolean(ctx, -1)) {
    result = TScriptValue(static_cast<bool>(duk_get_boolean(ctx, -1)));
  } else if (duk_is_number(ctx, -1)) {
    result = TScriptValue(duk_get_number(ctx, -1));
  } else if (duk_is_string(ctx, -1)) {
    duk_size_t n = 0;
    const char* s = duk_get_lstring(ctx, -1, &n);
    result = TScriptValue(JsToBytes(s, n));
  }
  duk_set_top(ctx, 0);
  return result;
}

std::string ScriptErrorLogLine(const TkwScriptControl& host) {
  const TScriptErrorInfo& e = host.Error();
  return e.Source + ". " + e.Description + " (" + "file: " + host.ScriptFile() + " " +
         "line: " + std::to_string(e.Line) + " " + "column: " + std::to_string(e.Column) +
         ") " + e.Text + " " + "\n";
}

std::string ScriptTimeoutLogLine(const TkwScriptControl& host) {
  return "Script timeout. file:" + host.ScriptFile() + "\n";
}

}  // namespace corvane
