#pragma once
// Tests change a server's settings by editing a copy of its snapshot.
#include <memory>

#include "config/Settings.h"
#include "server/kwServer.h"

namespace corvane::test {

// Calls edit(settings, own server settings) on a copy of the server's
// snapshot and gives the server the result.
template <class F>
void EditSettings(TkwServer& server, F edit) {
  auto s = std::make_shared<TSettings>(server.Settings());
  edit(*s, (*s).*server.Slot());
  server.SetSettings(std::move(s));
}

}  // namespace corvane::test
