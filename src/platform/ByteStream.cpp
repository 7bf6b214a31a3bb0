#include "platform/ByteStream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/TlsInternal.h"

namespace corvane {
namespace {

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer is gone. The program ignores SIGPIPE; where it does not (a library
// user, a test), the signal is held back for the write and taken away.
class TNoSigPipe {
 public:
  TNoSigPipe() {
    struct sigaction sa {};
    if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) return;
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    active_ = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_) == 0;
  }
  ~TNoSigPipe() {
    if (!active_) return;
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  TNoSigPipe(const TNoSigPipe&) = delete;
  TNoSigPipe& operator=(const TNoSigPipe&) = delete;

 private:
  sigset_t old_{};
  bool active_ = false;
  bool was_pending_ = false;
};

struct TSslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Puts the descriptor in non-blocking mode for its lifetime.
class TNonBlocking {
 public:
  explicit TNonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~TNonBlocking() {
    if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_);
  }
  TNonBlocking(const TNonBlocking&) = delete;
  TNonBlocking& operator=(const TNonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

// Bytes of TLS records gathered before they are sent: four full records.
constexpr long kTlsWriteBuffer = 4 * (16 * 1024 + 64);

// ------------------------------------------------------------------ plain

size_t TSocketStream::Receive(char* buf, size_t size) {
  for (;;) {
    ssize_t n = recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return 0;  // the peer closed the connection, or a socket error
  }
}

bool TSocketStream::SendAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// -------------------------------------------------------------------- TLS

struct TTlsStream::TState {
  std::shared_ptr<const TTlsServerContext::TCredentials> credentials;  // keeps the SSL_CTX alive
  std::unique_ptr<SSL, TSslFree> ssl;
  bool failed = false;  // no close_notify after a fatal error
};

TTlsStream::TTlsStream(std::unique_ptr<TState> state) : state_(std::move(state)) {}

TTlsStream::~TTlsStream() = default;

std::unique_ptr<TTlsStream> TTlsStream::Accept(int fd,
                                               std::shared_ptr<const TTlsServerContext::TCredentials> credentials,
                                               int time_out_ms, std::string* error) {
  auto state = std::make_unique<TState>();
  state->credentials = std::move(credentials);
  ERR_clear_error();
  state->ssl.reset(SSL_new(TlsContextHandle(*state->credentials)));
  if (!state->ssl || SSL_set_fd(state->ssl.get(), fd) != 1) {
    if (error != nullptr) *error = "cannot start TLS: " + TlsErrorText();
    return nullptr;
  }
  SSL* ssl = state->ssl.get();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(time_out_ms);
  TNonBlocking non_blocking(fd);
  TNoSigPipe no_sigpipe;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_accept(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      std::string reason = TlsErrorText();
      if (reason.empty()) reason = errno != 0 ? std::strerror(errno) : "the client closed the connection";
      if (error != nullptr) *error = "handshake failed: " + reason;
      return nullptr;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        if (error != nullptr) *error = "handshake failed: time-out";
        return nullptr;
      }
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) {
        if (error != nullptr) *error = std::string("handshake failed: ") + std::strerror(errno);
        return nullptr;
      }
    }
  }
  // After the handshake, records go out through a write buffer: a large reply
  // is many 16 KB records, and one send per record would wake the client for
  // each. SendAll flushes it once per reply.
  BIO* out = BIO_new(BIO_f_buffer());
  BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
  if (out != nullptr && sock != nullptr && BIO_set_write_buffer_size(out, kTlsWriteBuffer) == 1) {
    SSL_set0_wbio(ssl, BIO_push(out, sock));
  } else {
    BIO_free(out);
    BIO_free(sock);
  }
  return std::unique_ptr<TTlsStream>(new TTlsStream(std::move(state)));
}

size_t TTlsStream::Receive(char* buf, size_t size) {
  if (state_->failed) return 0;
  SSL* ssl = state_->ssl.get();
  int want = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl, buf, want);
    if (n > 0) return static_cast<size_t>(n);
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
    if (err != SSL_ERROR_ZERO_RETURN) state_->failed = true;  // a clean close_notify may be answered
    ERR_clear_error();
    return 0;
  }
}

bool TTlsStream::SendAll(const char* data, size_t size) {
  if (state_->failed) return false;
  SSL* ssl = state_->ssl.get();
  TNoSigPipe no_sigpipe;
  while (size > 0) {
    int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    ERR_clear_error();
    int n = SSL_write(ssl, data, chunk);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_WRITE && errno == EINTR) continue;
    // The peer is gone or did not read within the send time-out.
    state_->failed = true;
    ERR_clear_error();
    return false;
  }
  if (BIO_flush(SSL_get_wbio(ssl)) != 1) {
    state_->failed = true;
    ERR_clear_error();
    return false;
  }
  return true;
}

bool TTlsStream::HasBufferedInput() const { return SSL_pending(state_->ssl.get()) > 0; }

void TTlsStream::Close() {
  if (state_->failed) return;
  state_->failed = true;
  TNoSigPipe no_sigpipe;
  ERR_clear_error();
  SSL_shutdown(state_->ssl.get());  // sends close_notify; the answer is not awaited
  BIO_flush(SSL_get_wbio(state_->ssl.get()));
  ERR_clear_error();
}

std::string TTlsStream::Description() const {
  const SSL* ssl = state_->ssl.get();
  return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
}

}  // namespace corvane
