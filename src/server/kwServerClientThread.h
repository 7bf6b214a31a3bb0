#pragma once
// The session of one client connection, base of the NNTP, POP3 and SMTP
// sessions. It runs on its own thread (a worker of the server's thread
// cache): reads command lines and dot-terminated blocks, writes lines and
// numbered replies (buffered per reply), logs traffic by the server's
// LogLevel, runs the connection-time script hook, and offers the engines
// command matching, header encoding, unique file names, RFC message
// splitting and the UTC offset.
//
// How an engine builds on it:
//   class TMySession : public TkwServerClientThread {
//    public:
//     using TkwServerClientThread::TkwServerClientThread;
//    protected:
//     void SendGreeting() override { SendAnswer(200, "ready"); }
//     void HandleRecivedCommand(const std::string& line) override {
//       TkwServerClientThread::HandleRecivedCommand(line);   // script arg
//       std::string params;
//       if (IsCommand("QUIT", line)) { SendAnswer(205, "bye"); CloseConnection(); }
//       ...
//     }
//     void HandleLineTooLong() override { SendAnswer(500, "Line too long"); }
//   };
// and its server overrides TkwServer::CreateClientThread to make it.
//
// Threads: every member is called on the session's own thread, except
// Terminate and Socket()->Shutdown() (any thread; Shutdown wakes a session
// waiting for input). Tests may drive a session on their own thread: attach
// one end of a socketpair and call the members (tests/unit/TestSessionPair.h).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteStream.h"
#include "server/ClientSocket.h"
#include "server/SessionScript.h"
#include "server/kwServer.h"

namespace corvane {

// `text` with every byte below 0x20 and 0x7F written as an escape ("\r",
// "\n", "\t", "\x1b"): what a log line shows of client traffic.
std::string EscapeForLog(std::string_view text);

class TkwServerClientThread {
 public:
  // Longest command line ReadLn accepts, line end included; longer lines are
  // discarded and reported (LineTooLong, HandleLineTooLong).
  static constexpr size_t kMaxLineLength = 64 * 1024;
  // Output is sent once this much is buffered (and whenever input is awaited).
  static constexpr size_t kOutputChunk = 64 * 1024;
  // A block (ReadMsg) larger than this is kept in pieces of this size until
  // it is complete.
  static constexpr size_t kBlockPiece = 64 * 1024 * 1024;

  explicit TkwServerClientThread(TkwServer& server);
  virtual ~TkwServerClientThread();
  TkwServerClientThread(const TkwServerClientThread&) = delete;
  TkwServerClientThread& operator=(const TkwServerClientThread&) = delete;

  // ---- wiring (the server; tests) ----
  // Gives the session its connection (as a plain byte stream); sets
  // TCP_NODELAY and the send time-out. Call before ClientExecute or any I/O.
  void AttachSocket(std::shared_ptr<TClientSocket> socket);
  // Gives the session a connection without a socket: its bytes come from
  // and go to `stream` (the fuzz targets drive engines from memory). The
  // peer's address is `remote_address`; TLS cannot start on it.
  void AttachStream(std::unique_ptr<TByteStream> stream, const std::string& remote_address);
  void SetLogLevel(int level) { log_level_ = level; }
  void SetTimeOut(int ms) { time_out_ = ms; }
  // Seconds a client may take to send a whole command line (and, inside a
  // block, between two pieces of it); 0 or less: no limit. When it passes
  // the session sends HandleIdleTimeout's farewell and closes.
  void SetIdleTimeout(int seconds) { idle_timeout_ = seconds; }
  int IdleTimeout() const { return idle_timeout_; }
  void SetHeadersTypeCode(THeadersTypeCode code) { headers_type_code_ = code; }
  // Stores the path without one trailing "\" or "/".
  void SetBoxesPath(const std::string& path);

  // ---- the life of the connection ----
  // Runs the whole connection on the calling thread: the TLS handshake on
  // an implicit-TLS server (a failed one ends the session); Prepare; if still
  // connected SendGreeting and CommandLoop; UnPrepare in every case. An
  // exception from any step is logged ("<message>\n") and ends the session.
  // The server's worker calls it; engines normally override only the hooks.
  virtual void ClientExecute();
  // Until terminated or disconnected: ReadLn, then HandleRecivedCommand (or
  // HandleLineTooLong). An exception from a handler is logged and ends the
  // loop (and the session).
  void CommandLoop();

  // ---- state ----
  TkwServer& Server() const { return server_; }
  TClientSocket* Socket() const { return socket_.get(); }
  const std::string& RemoteAddress() const;
  // Id of the thread that runs the session (the OS thread id).
  uint64_t ThreadID() const { return thread_id_; }
  bool Connected() const { return socket_ && socket_->Connected(); }
  bool Terminated() const { return terminated_.load(); }
  // Asks the loop to end after the current command. Any thread.
  void Terminate() { terminated_.store(true); }
  // Sends what is buffered, then ends the connection (QUIT, refusals).
  // After it every read returns empty and every write is dropped. Session
  // thread only.
  void CloseConnection();
  const std::string& ServiceName() const { return service_name_; }
  const std::string& BoxesPath() const { return boxes_path_; }
  int LogLevel() const { return log_level_; }
  int TimeOut() const { return time_out_; }
  THeadersTypeCode HeadersTypeCode() const { return headers_type_code_; }
  // UTC offset in hours as GetUTC gives it, computed in Prepare.
  int UTCOffset() const { return utc_offset_; }
  // The session's script object; nullptr unless scripting is on and the
  // factory made one. Gateways set ACC_NAME/ACC_PASSWORD and run
  // "IsUserValid" through it.
  ISessionScript* Script() const { return script_.get(); }

  // ---- input ----
  // The next line with its line end ("\r\n" or a lone "\n"). Waits (poll,
  // no time-out) until a whole line is there; bytes after it stay buffered
  // for the next call. Returns what it has (often "") when the connection
  // ends; Connected() is then false. A line longer than kMaxLineLength is
  // read to its end and thrown away: the result is "" and LineTooLong() is
  // true until the next ReadLn.
  std::string ReadLn();
  bool LineTooLong() const { return line_too_long_; }
  // A dot-terminated block (article, DATA text) read after its command line.
  // Returns the lines with their line ends, without the terminating ".\r\n"
  // line and with each leading ".." made "."; a block of just ".\r\n" is
  // empty. Bytes after the terminator stay for the next ReadLn. Once the
  // block exceeds max_size bytes it stops keeping data but reads on to the
  // terminator; the result is then "" and BlockTooLarge() true. If the
  // connection ends first the result is "" and Connected() false.
  std::string ReadMsg(size_t max_size);
  bool BlockTooLarge() const { return block_too_large_; }
  // The last line or block returned (what the traffic log prints).
  const std::string& LastReceived() const { return last_received_; }
  // The next `count` received items are logged as "****" (SMTP AUTH data).
  // "AUTHINFO PASS" and "PASS" arguments are masked without being asked.
  void MaskNextInbound(int count = 1) { mask_inbound_ = count; }

  // ---- output (buffered; sent when input is awaited, at kOutputChunk,
  // on Flush, CloseConnection and at the end of the session) ----
  // Sends text as it is. A failed send (peer gone, send time-out) ends the
  // connection and terminates the session; later writes are dropped.
  void Write(std::string_view text);
  // Write of text + "\r\n"; a CR, LF or NUL in `text` is sent as a blank,
  // so the line stays one line.
  void WriteLn(std::string_view text);
  // WriteLn of the code as three digits, a blank and the text: "007 x".
  void SendAnswer(int code, std::string_view text);
  // A whole multi-line answer: each line of `text` (ended by "\r\n", "\n",
  // a lone "\r" as in FTN text, or the end of the text) is sent with
  // "\r\n", a leading "." doubled, then the "." line. Empty text sends
  // only ".\r\n".
  void WriteDotted(std::string_view text);
  // WriteDotted of the parts one after the other, without joining them.
  void WriteDotted(std::initializer_list<std::string_view> parts);
  // Streaming form of WriteDotted: one line (without its line end), stuffed;
  // finish with EndDotted. Logged only at LogLevel 4 and more.
  void WriteDottedLine(std::string_view line);
  // Lines that are already dot-stuffed and CRLF-ended, sent as they are; a
  // large block goes out from the caller's memory without a copy.
  void WriteStuffedLines(std::string_view lines);
  void EndDotted();
  // Sends the buffered output now.
  void Flush();

  // ---- TLS ----
  // The server has a certificate: STARTTLS can be offered.
  bool TlsOffered() const { return server_.TlsContext() != nullptr; }
  // The connection runs over TLS (implicit TLS, or after StartTls).
  bool TlsActive() const { return tls_active_; }
  // A login must be refused: TlsRequiredForAuth is on, TLS is offered and
  // this connection has none.
  bool LoginNeedsTls() const { return server_.Settings().Tls.RequiredForAuth && TlsOffered() && !tls_active_; }
  // Sends what is buffered (the engine's go-ahead reply), throws away every
  // byte received so far (the client may have sent commands behind its
  // STARTTLS in clear; none of them may run) and runs the handshake under
  // the session's time-out. Logs the protocol and cipher, or the failure's
  // reason. false: no TLS on offer, TLS already active, or the handshake
  // failed (the connection is then ended).
  bool StartTls();
  const std::string& LastSent() const { return last_sent_; }

  // ---- helpers for the engines ----
  // True when `line` begins with `command`, without regard to case (the
  // bytes after the command are not examined: LIST matches LISTGROUP).
  static bool IsCommand(std::string_view command, std::string_view line);
  // As above; when true, params = the rest of the line trimmed of blanks
  // and the line end.
  static bool IsCommand(std::string_view command, std::string_view line, std::string& params);
  // Header encoding: with htcQuotedPrintable, a non-empty text holding a
  // byte >= 0x80 becomes RFC 2047 Q encoded words naming `charset`, each at
  // most 75 characters, separated by one blank; otherwise it is returned
  // unchanged. Only letters, digits and "!*+-/" are left as they are; a
  // blank is "_", every other byte "=XX".
  std::string RecodeLine(const std::string& text, const std::string& charset = "koi8-r") const;
  // Encodes as RecodeLine does, whatever the headers type code.
  static std::string EncodeQWords(const std::string& text, const std::string& charset);
  // A unique file name from the UTC time: "YYYYMMDDhhmmss-mmm.m". Names are
  // unique process-wide (a name already given moves on by a millisecond).
  static std::string GenMsgName();
  // Hours to add to local time to get UTC (e.g. -3 at UTC+3), truncated.
  static int GetUTC();
  // Splits at the first empty line: the header lines (split at CR LF, CR or
  // LF; continuation lines joined to the line before them, their leading
  // blank kept) go to `headers`, the text after "\r\n\r\n" is returned.
  // Without an empty line all of it is headers and the body is empty.
  static std::string SplitRfcMessage(const std::string& message, std::vector<std::string>& headers);
  // The same for a message the caller gives up: the body is returned in the
  // message's own memory.
  static std::string SplitRfcMessage(std::string&& message, std::vector<std::string>& headers);
  // Logs "[<thread id>] " + text through the server (text ends with "\n").
  void Log(const std::string& text);
  // Log of text + "\n" that never throws (catch handlers).
  void LogNoThrow(const char* text) noexcept;

 protected:
  // Resets the input state, computes the UTC offset and, with scripting on,
  // makes the script object, sets its arguments and runs "IsIpValid"; a
  // false result (or no script object) closes the connection. Engines that
  // override it call the base first.
  virtual void Prepare();
  // Sends what is still buffered and ends TLS (close_notify). Engines that
  // override it call the base.
  virtual void UnPrepare();
  // The protocol's greeting; the base sends nothing.
  virtual void SendGreeting() {}
  // One command line (with its line end). The base stores it as the script
  // argument COMMAND; engines override, call the base, then dispatch.
  virtual void HandleRecivedCommand(const std::string& line);
  // A command line over kMaxLineLength was discarded; engines send their
  // protocol's error reply. The base sends nothing.
  virtual void HandleLineTooLong() {}
  // The client let IdleTimeout pass: engines send their protocol's farewell
  // (the connection is closed after it). The base sends nothing.
  virtual void HandleIdleTimeout() {}
  // TLS has just started (StartTls): the engine forgets what the client
  // told it in clear. The base does nothing.
  virtual void TlsStarted() {}
  // Set by each protocol session in its constructor ("NNTP", "POP3", "SMTP").
  void SetServiceName(const std::string& name) { service_name_ = name; }
  // A lock owned by the session, for subclasses.
  std::mutex& Lock() { return lock_; }

  void DoInboundLogging();
  void DoOutboundLogging();

 private:
  // Reads more bytes into the input buffer; false when the connection ended
  // (also when `deadline_ms`, a steady-clock time in ms, passed first: the
  // idle farewell is sent and the connection closed). 0: no deadline.
  bool Fill(int64_t deadline_ms = 0);
  // The deadline for input that starts now (0 without IdleTimeout).
  int64_t IdleDeadline() const;
  void SendAll(const char* data, size_t size);
  // Sends LastSent() as a line (WriteLn, SendAnswer).
  void WriteLastSentLine();
  // Where WriteDotted stands between two parts: at the start of a line, and
  // just after a CR that a following LF would complete.
  struct TDottedState {
    bool line_start = true;
    bool after_cr = false;
  };
  // Appends the dotted form of `text` (lines ended by CR LF, a leading dot
  // doubled) to the output, sending full chunks; the last line may stay open.
  void AppendDotted(std::string_view text, TDottedState& state);
#if defined(__x86_64__)
  // The same with AVX-512 BW, from `pos` on.
  void AppendDottedAvx512(std::string_view text, size_t pos, TDottedState& state);
#endif
  void Lost();
  void LogTraffic(const char* direction, std::string text);
  std::string MaskForLog(const std::string& item);

  TkwServer& server_;
  std::shared_ptr<TClientSocket> socket_;
  std::unique_ptr<TByteStream> stream_;  // the socket's bytes, plain or TLS
  bool tls_active_ = false;
  uint64_t thread_id_;
  std::atomic<bool> terminated_{false};
  std::string service_name_;
  std::string boxes_path_;
  int log_level_ = 0;
  int time_out_ = 30000;
  int idle_timeout_ = 0;
  THeadersTypeCode headers_type_code_ = htcQuotedPrintable;
  int utc_offset_ = 0;
  std::unique_ptr<ISessionScript> script_;
  std::mutex lock_;

  std::string in_;       // received bytes
  std::unique_ptr<char[]> recv_buf_;  // what one recv fills (not zeroed per read)
  size_t in_pos_ = 0;    // first unconsumed byte of in_
  std::string out_;      // output waiting to be sent
  std::string last_received_;
  std::string last_sent_;
  bool line_too_long_ = false;
  bool block_too_large_ = false;
  int mask_inbound_ = 0;
};

}  // namespace corvane
