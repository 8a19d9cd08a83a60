#pragma once
// Ownership of OpenSSL objects: a unique_ptr that releases the object with its own free
// function, for the engine and for whoever hands it key material.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace kestrine {

template <class T, void (*Free)(T*)>
struct OpensslDeleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, OpensslDeleter<T, Free>>;

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using BnPtr = Owned<BIGNUM, BN_free>;

}  // namespace kestrine
