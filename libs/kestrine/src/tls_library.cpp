#include "tls_library.hpp"

#include <openssl/crypto.h>

#include <array>
#include <mutex>

namespace kestrine::detail {

namespace {

std::mutex made_mutex;
std::array<OwnLibrary, max_own_libraries> made;
std::size_t made_count = 0;

thread_local const OwnLibrary* mine = nullptr;

}  // namespace

void use_own_library() noexcept {
  if (mine) return;
  std::lock_guard lock(made_mutex);
  if (made_count == max_own_libraries) return;
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  if (!context) return;  // out of memory: the default context still serves
  made[made_count] = OwnLibrary{context, made_count};
  mine = &made[made_count];
  ++made_count;
}

const OwnLibrary* own_library() noexcept { return mine; }

}  // namespace kestrine::detail
