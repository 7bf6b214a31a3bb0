#pragma once
// What the TLS stream needs from the credentials; platform layer only.
#include <openssl/ssl.h>

#include <string>

#include "platform/TlsContext.h"

namespace corvane {

SSL_CTX* TlsContextHandle(const TTlsServerContext::TCredentials& credentials);
// The thread's OpenSSL error queue as text (emptied).
std::string TlsErrorText();

}  // namespace corvane
