#include "comp/kwFTNPlus/MsgIdSerial.h"

#include <cstdio>
#include <ctime>

namespace corvane {

uint32_t TMsgIdSerial::Next(uint32_t now) {
  uint32_t last = last_.load();
  uint32_t next;
  do {
    // last + 1 wraps only after the year 2106; a wrapped value is still
    // different from every serial given out in the last 136 years.
    next = now > last ? now : last + 1;
  } while (!last_.compare_exchange_weak(last, next));
  return next;
}

uint32_t TMsgIdSerial::Next() { return Next(static_cast<uint32_t>(std::time(nullptr))); }

TMsgIdSerial& TMsgIdSerial::Process() {
  static TMsgIdSerial source;
  return source;
}

uint32_t NextMsgIdSerial() { return TMsgIdSerial::Process().Next(); }

std::string FormatMsgIdSerial(uint32_t serial) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", serial);
  return buf;
}

}  // namespace corvane
