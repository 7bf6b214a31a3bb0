#pragma once
// The byte stream a session reads and writes: a connected socket as it is,
// or the same socket carrying TLS. Sessions see bytes only; starting TLS
// replaces the session's stream by a TTlsStream made from its socket.
//
// Threads: one thread reads and writes a stream. Another thread may end the
// connection by shutting the socket down (TClientSocket::Shutdown); the
// stream's current and later calls then fail.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/TlsContext.h"

namespace corvane {

class TByteStream {
 public:
  virtual ~TByteStream() = default;
  // Waits for bytes and stores up to `size` of them; returns their count,
  // 0 when the peer closed the connection or an error ended it.
  virtual size_t Receive(char* buf, size_t size) = 0;
  // Sends all of `data`; false when the connection failed (the peer is
  // gone, or it did not read within the socket's send time-out).
  virtual bool SendAll(const char* data, size_t size) = 0;
  // Bytes already received and decoded that Receive gives without waiting
  // (a caller that polls the socket first must look here too).
  virtual bool HasBufferedInput() const { return false; }
  // Tells the peer that no more data follows (TLS close_notify); the
  // socket itself is left to its owner. Plain streams do nothing.
  virtual void Close() {}
  // "TLSv1.3 TLS_AES_256_GCM_SHA384" for a TLS stream, "" for plain bytes.
  virtual std::string Description() const { return std::string(); }
};

// A socket's bytes as they are. The descriptor is not owned.
class TSocketStream : public TByteStream {
 public:
  explicit TSocketStream(int fd) : fd_(fd) {}
  size_t Receive(char* buf, size_t size) override;
  bool SendAll(const char* data, size_t size) override;

 private:
  int fd_;
};

// TLS (server side) over a connected socket. The descriptor is not owned.
class TTlsStream : public TByteStream {
 public:
  ~TTlsStream() override;
  // Runs the server side of the handshake on `fd` with the credentials
  // (TTlsServerContext::ForNewConnection). Gives up after `time_out_ms` (a client that never
  // finishes is dropped). Returns nullptr and the reason in `error` when the
  // handshake fails; the bytes read by then are lost.
  static std::unique_ptr<TTlsStream> Accept(int fd, std::shared_ptr<const TTlsServerContext::TCredentials> credentials,
                                            int time_out_ms, std::string* error);

  size_t Receive(char* buf, size_t size) override;
  bool SendAll(const char* data, size_t size) override;
  bool HasBufferedInput() const override;
  void Close() override;
  std::string Description() const override;

 private:
  struct TState;
  explicit TTlsStream(std::unique_ptr<TState> state);
  std::unique_ptr<TState> state_;
};

}  // namespace corvane
