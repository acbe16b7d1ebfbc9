/*
 * Keeps one TLS client context for the process, built on first use and shared by reference count.
 * One mutex guards the context and the authority path, and createContext expects it to be held.
 */
#include "HttpsContext.h"

#include <mutex>

namespace vesk {

namespace {

std::mutex contextLock;
SslCtxPtr sharedContext;
std::string authorityFile;

SslCtxPtr createContext() {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context)
        return context;
    // OpenSSL's own cipher and group choice suits web servers better than the tuned peer lists.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    const bool loaded = authorityFile.empty()
        ? SSL_CTX_set_default_verify_paths(context.get()) == 1
        : SSL_CTX_load_verify_locations(context.get(), authorityFile.c_str(), nullptr) == 1;
    if (!loaded)
        return nullptr;
    // Without this a client handshake would go on even when the server's certificate does not
    // verify.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

} // namespace

SslCtxPtr HttpsContext::acquire() {
    std::lock_guard<std::mutex> lock(contextLock);
    if (!sharedContext)
        sharedContext = createContext();
    // The returned pointer owns a reference of its own, so a later reset leaves it valid. After a
    // failed creation it is null, and the next call tries again.
    if (sharedContext)
        SSL_CTX_up_ref(sharedContext.get());
    return SslCtxPtr(sharedContext.get());
}

void HttpsContext::setAuthorityFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(contextLock);
    authorityFile = path;
    sharedContext.reset();
}

} // namespace vesk
