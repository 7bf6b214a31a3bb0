/*
 * Builds and renews the server's TLS credentials. TTlsServerContext keeps a stat stamp of the
 * certificate and key files and the current TCredentials, an OpenSSL server context loaded from
 * both files and held by shared_ptr. ForNewConnection takes fresh stamps under the mutex and
 * builds new credentials only when a stamp differs. A failed build leaves the old credentials in
 * place. TlsContextHandle gives the stream the raw SSL_CTX, and TlsErrorText turns the thread's
 * OpenSSL error queue into message text.
 */
#include "platform/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Error.h"
#include "platform/TlsInternal.h"

namespace corvane {
namespace {

struct TCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

// Joins each queued OpenSSL error with "; " and leaves the queue empty; with nothing queued the
// result is "", so a message built with it may end in ": ".
std::string TlsErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

class TTlsServerContext::TCredentials {
 public:
  // Builds the context from the two files; throws TCorvaneError naming the
  // key at fault.
  TCredentials(const std::string& cert_file, const std::string& key_file) {
    // Errors left over from earlier calls are dropped, so TlsErrorText and ERR_peek_last_error
    // below see only this build's failures.
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_) throw TCorvaneError("TLS: cannot make a context: " + TlsErrorText());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // AES-128-GCM first: as safe as AES-256 here and a quarter cheaper on
    // large answers (XOVER, ARTICLE, RETR).
    SSL_CTX_set_ciphersuites(ctx_.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    static const unsigned char kSessionContext[] = "corvane";
    // Subtracting one leaves the array's terminating NUL out of the id.
    SSL_CTX_set_session_id_context(ctx_.get(), kSessionContext, sizeof kSessionContext - 1);
    // The access checks run before OpenSSL opens the files, so an unreadable file gets a kNotFound
    // message naming its setting rather than an OpenSSL error string.
    if (access(cert_file.c_str(), R_OK) != 0)
      throw TCorvaneError("TLSCertificateFile: cannot read '" + cert_file + "'", ErrorKind::kNotFound);
    if (access(key_file.c_str(), R_OK) != 0)
      throw TCorvaneError("TLSKeyFile: cannot read '" + key_file + "'", ErrorKind::kNotFound);
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), cert_file.c_str()) != 1)
      throw TCorvaneError("TLSCertificateFile: no usable certificate in '" + cert_file + "': " + TlsErrorText(),
                          ErrorKind::kInvalidArgument);
    // Both mismatch checks below raise the same error; the queue is cleared first because this
    // message carries no OpenSSL detail.
    auto mismatch = [&] {
      ERR_clear_error();
      return TCorvaneError("TLSKeyFile: the key in '" + key_file + "' does not match the certificate in '" +
                               cert_file + "' (TLSCertificateFile)",
                           ErrorKind::kInvalidArgument);
    };
    if (SSL_CTX_use_PrivateKey_file(ctx_.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      // The load itself can fail on a mismatch; the last queued reason separates that case from a
      // key that is unreadable or malformed.
      if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) throw mismatch();
      throw TCorvaneError("TLSKeyFile: no usable private key in '" + key_file + "': " + TlsErrorText(),
                          ErrorKind::kInvalidArgument);
    }
    // A key that loads is still checked against the certificate before the credentials are
    // accepted.
    if (SSL_CTX_check_private_key(ctx_.get()) != 1) throw mismatch();
  }
  SSL_CTX* Get() const { return ctx_.get(); }

 private:
  std::unique_ptr<SSL_CTX, TCtxFree> ctx_;
};

SSL_CTX* TlsContextHandle(const TTlsServerContext::TCredentials& credentials) { return credentials.Get(); }

TTlsServerContext::TTlsServerContext(std::string certificate_file, std::string key_file)
    : certificate_file_(std::move(certificate_file)), key_file_(std::move(key_file)) {
  if (certificate_file_.empty()) throw TCorvaneError("TLSCertificateFile: no file named", ErrorKind::kInvalidArgument);
  if (key_file_.empty()) throw TCorvaneError("TLSKeyFile: no file named", ErrorKind::kInvalidArgument);
  cert_stamp_ = Stamp(certificate_file_);
  key_stamp_ = Stamp(key_file_);
  current_ = std::make_shared<const TCredentials>(certificate_file_, key_file_);
}

TTlsServerContext::~TTlsServerContext() = default;

TTlsServerContext::TFileStamp TTlsServerContext::Stamp(const std::string& path) {
  TFileStamp s;
  struct stat st {};
  // A file that stat cannot see gets the default stamp, so it counts as changed only against a
  // file that was present.
  if (stat(path.c_str(), &st) != 0) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<unsigned long long>(st.st_size);
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  return s;
}

std::shared_ptr<const TTlsServerContext::TCredentials> TTlsServerContext::ForNewConnection(std::string* error) {
  std::lock_guard<std::mutex> g(lock_);
  TFileStamp cert = Stamp(certificate_file_);
  TFileStamp key = Stamp(key_file_);
  // Both stamps are unchanged, so every connection gets the same shared credentials without the
  // files being read.
  if (cert == cert_stamp_ && key == key_stamp_) return current_;
  // Remember what was tried, so that a broken renewal is reported once and
  // not re-read for every connection until the files change again.
  cert_stamp_ = cert;
  // The stamps are saved before the re-read, so a failing build is not retried until a file
  // changes again. For example, if only the renewed certificate has been written, the build fails
  // once; it succeeds when the key's stamp moves.
  key_stamp_ = key;
  try {
    // Connections that already hold the old pointer keep its context alive until they drop it.
    current_ = std::make_shared<const TCredentials>(certificate_file_, key_file_);
  } catch (const TCorvaneError& e) {
    // On failure current_ stays as it was, and because the stamps were already saved, the caller
    // gets this message once per change.
    if (error != nullptr) *error = std::string(e.what()) + "; the previous certificate stays in use";
  }
  return current_;
}

}  // namespace corvane
