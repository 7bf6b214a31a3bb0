/*
 * Owns one accepted connection's descriptor. Shutdown ends both directions at most once across
 * threads through the atomic flag, while close happens only in the destructor.
 */
#include "server/ClientSocket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

TClientSocket::TClientSocket(int fd, std::string remote_address, int remote_port, int local_port)
    : fd_(fd), remote_address_(std::move(remote_address)), remote_port_(remote_port), local_port_(local_port) {}

TClientSocket::~TClientSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void TClientSocket::Shutdown() {
  if (!shut_down_.exchange(true) && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace corvane
