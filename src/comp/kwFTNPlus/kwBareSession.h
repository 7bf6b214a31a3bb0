#pragma once
// A stand-in session for a gateway server whose protocol engine is not
// attached yet: it greets, answers QUIT and refuses everything else.
#include <string>

#include "server/kwServerClientThread.h"

namespace corvane {

class TkwBareSession : public TkwServerClientThread {
 public:
  // `greeting` and `bye` are whole reply lines (without CR LF); `unknown`
  // answers every other command.
  TkwBareSession(TkwServer& server, std::string service, std::string greeting, std::string bye, std::string unknown)
      : TkwServerClientThread(server), greeting_(std::move(greeting)), bye_(std::move(bye)), unknown_(std::move(unknown)) {
    SetServiceName(service);
  }

 protected:
  void SendGreeting() override { WriteLn(greeting_); }
  void HandleRecivedCommand(const std::string& line) override {
    TkwServerClientThread::HandleRecivedCommand(line);
    if (IsCommand("QUIT", line)) {
      WriteLn(bye_);
      CloseConnection();
    } else {
      WriteLn(unknown_);
    }
  }
  void HandleLineTooLong() override { WriteLn(unknown_); }

 private:
  std::string greeting_, bye_, unknown_;
};

}  // namespace corvane
