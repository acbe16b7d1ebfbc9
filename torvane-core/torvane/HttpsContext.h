#ifndef TORVANE_HTTPSCONTEXT_H
#define TORVANE_HTTPSCONTEXT_H

#include "CryptoManager.h"

#include <string>

namespace vesk {

// The TLS client context of requests to servers outside the Direct Connect network (updates, the
// country database, downloads for the web API). It trusts the system's certificate authorities and
// nothing of the hub and client-to-client contexts, whose pinned peer certificates must never vouch
// for a web server. Each socket made from it also checks the server's name (SSLSocket).
//
// Built on first use; any thread may ask for it.
class HttpsContext {
public:
    // A new reference to the shared context; null when OpenSSL cannot make one.
    static SslCtxPtr acquire();
    // Sockets made from now on trust the authorities of this PEM file alone, or the system's again
    // when it is empty. Tests point it at their own authority.
    static void setAuthorityFile(const std::string& path);
};

} // namespace vesk

#endif
