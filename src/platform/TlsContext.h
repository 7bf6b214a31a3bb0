#pragma once
// The server's TLS credentials: a PEM certificate chain and its PEM private
// key, offered with TLS 1.2 and later. A renewal needs no restart: the files
// are looked at again whenever a connection starts TLS and re-read when
// either changed; connections already running keep the certificate they
// began with.
//
// Threads: any thread; the current credentials are swapped under a lock.
#include <memory>
#include <mutex>
#include <string>

namespace corvane {

class TTlsServerContext {
 public:
  // The OpenSSL context of one reading of the files, opaque to callers.
  class TCredentials;

  // Reads both files. Throws TCorvaneError naming the key when the
  // certificate ("TLSCertificateFile ...") or the key ("TLSKeyFile ...")
  // cannot be read or used, or the key does not match the certificate.
  TTlsServerContext(std::string certificate_file, std::string key_file);
  ~TTlsServerContext();
  TTlsServerContext(const TTlsServerContext&) = delete;
  TTlsServerContext& operator=(const TTlsServerContext&) = delete;

  const std::string& CertificateFile() const { return certificate_file_; }
  const std::string& KeyFile() const { return key_file_; }

  // The credentials for a new connection, re-read first when a file
  // changed. A re-read that fails (a half-written renewal, a key that does
  // not match) keeps the credentials in use; its message is put in `error`
  // once per change of the files, otherwise `error` is left empty.
  std::shared_ptr<const TCredentials> ForNewConnection(std::string* error);

 private:
  // What identifies the files' contents: device, inode, size, change time.
  struct TFileStamp {
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const TFileStamp&) const = default;
  };
  static TFileStamp Stamp(const std::string& path);

  std::string certificate_file_;
  std::string key_file_;
  std::mutex lock_;
  std::shared_ptr<const TCredentials> current_;
  TFileStamp cert_stamp_, key_stamp_;  // of the files last tried
};

}  // namespace corvane
