#pragma once
// OpenSSL library contexts of a thread's own. Under OpenSSL 3.0 every handshake looks its
// algorithms up in its library context, under that context's locks and with counted references
// to objects it shares: workers that all handshake in the default context spend much of their
// time passing those cache lines between them. A worker that serves TLS takes a context of its
// own, so its handshakes no longer share the algorithm tables and their locks.
#include <openssl/types.h>

#include <cstddef>

namespace kestrine::detail {

// Threads beyond this many keep to the default context.
inline constexpr std::size_t max_own_libraries = 64;

struct OwnLibrary {
  OSSL_LIB_CTX* context = nullptr;
  std::size_t index = 0;  // below max_own_libraries, one per thread
};

// Gives the calling thread its own context, once; later calls change nothing. The contexts live
// as long as the process: objects made in one may outlive its thread.
void use_own_library() noexcept;

// The calling thread's context, or null when it uses the default one.
const OwnLibrary* own_library() noexcept;

}  // namespace kestrine::detail
