#pragma once
// A session on one end of a socketpair; the test plays the client on the
// other end. Either call the session's members on the test's thread, or run
// the whole connection (greeting, command loop) on a thread with Start() and
// talk to it with Send / ReadUntil.
//
//   TkwServer server;                       // or an engine's server
//   TSessionPair p(server, server.CreateClientThread());
//   p.Start();
//   EXPECT_EQ(p.ReadUntil("\r\n"), "200 ready\r\n");
//   p.Send("QUIT\r\n");
//   p.Join();                               // the session has ended
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/ClientSocket.h"
#include "server/kwServer.h"
#include "server/kwServerClientThread.h"

namespace corvane::test {

class TSessionPair {
 public:
  // Copies the server's settings into the session (GetThread) and attaches
  // it to the socketpair; the peer address is `remote_address`.
  TSessionPair(TkwServer& server, std::unique_ptr<TkwServerClientThread> session,
               const std::string& remote_address = "127.0.0.1")
      : session_(std::move(session)) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    server.GetThread(*session_);
    session_->AttachSocket(std::make_shared<TClientSocket>(fds[0], remote_address));
  }
  ~TSessionPair() {
    if (runner_.joinable()) {
      if (session_->Socket()) session_->Socket()->Shutdown();
      runner_.join();
    }
    session_.reset();
    if (peer_ >= 0) close(peer_);
  }
  TSessionPair(const TSessionPair&) = delete;
  TSessionPair& operator=(const TSessionPair&) = delete;

  TkwServerClientThread& S() { return *session_; }
  template <class T>
  T& As() {
    return dynamic_cast<T&>(*session_);
  }

  // Runs ClientExecute on its own thread.
  void Start() {
    runner_ = std::thread([this] { session_->ClientExecute(); });
  }
  // Waits for the session started with Start to end.
  void Join() {
    if (runner_.joinable()) runner_.join();
  }

  void Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(peer_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Sends from another thread (data larger than the socket buffer).
  std::thread SendAsync(std::string data) {
    return std::thread([this, d = std::move(data)] { Send(d); });
  }
  // Closes the client's end (the session sees the connection drop).
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  // What the session has sent so far, without waiting.
  std::string Received() {
    std::string r;
    char buf[65536];
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      r.append(buf, static_cast<size_t>(n));
    }
    return r;
  }
  // Reads until `until` has arrived (empty: until the session closes the
  // connection). The 20 s bound only stops a broken test from hanging.
  std::string ReadUntil(const std::string& until) {
    char buf[65536];
    for (;;) {
      if (!until.empty()) {
        size_t at = pending_.find(until);
        if (at != std::string::npos) {
          std::string r = pending_.substr(0, at + until.size());
          pending_.erase(0, at + until.size());
          return r;
        }
      }
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    std::string r;
    r.swap(pending_);
    return r;
  }
  // Waits until the session has taken every byte out of its socket.
  void WaitDrained() {
    for (;;) {
      int pending = 0;
      ioctl(session_->Socket()->Handle(), FIONREAD, &pending);
      if (pending == 0) return;
      std::this_thread::yield();
    }
  }

 private:
  std::unique_ptr<TkwServerClientThread> session_;
  std::thread runner_;
  int peer_ = -1;
  std::string pending_;
};

}  // namespace corvane::test
