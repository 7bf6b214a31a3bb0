#pragma once
// One accepted client connection: the socket descriptor (owned, closed on
// destruction) and the peer's address as text. The server keeps it in its
// connection list and the session reads and writes through it; Shutdown is
// the thread-safe way to end the connection from anywhere (it wakes a
// session blocked in poll), the descriptor itself is closed only when the
// last owner lets go, so a shut-down handle is never reused while in use.
#include <atomic>
#include <string>

namespace corvane {

class TClientSocket {
 public:
  // Takes ownership of `fd`. `remote_address` is the peer's address text
  // (dotted IPv4 for IPv4 clients, IPv6 text otherwise).
  TClientSocket(int fd, std::string remote_address, int remote_port = 0, int local_port = 0);
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  int Handle() const { return fd_; }
  const std::string& RemoteAddress() const { return remote_address_; }
  int RemotePort() const { return remote_port_; }
  int LocalPort() const { return local_port_; }

  // False once Shutdown was called or the peer closed the connection.
  bool Connected() const { return !shut_down_.load(); }
  // Ends both directions of the connection; idempotent, any thread.
  void Shutdown();
  // Marks the connection as gone without a system call (the peer closed it).
  void MarkClosed() { shut_down_.store(true); }

 private:
  int fd_;
  std::string remote_address_;
  int remote_port_;
  int local_port_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace corvane
