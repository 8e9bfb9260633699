#pragma once

// Owning pointers for OpenSSL objects: every OpenSSL object this program holds
// is held in one of these, freed by the library's own free function.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace morvane::support {

template <auto Free>
struct OpenSSLFree {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

template <class T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree<Free>>;

using BIOPtr = OpenSSLPtr<BIO, BIO_free>;
using BIGNUMPtr = OpenSSLPtr<BIGNUM, BN_free>;
using ECDSASigPtr = OpenSSLPtr<ECDSA_SIG, ECDSA_SIG_free>;
using PKeyPtr = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MDCtxPtr = OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using ParamBuildPtr = OpenSSLPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OpenSSLPtr<OSSL_PARAM, OSSL_PARAM_free>;
using X509Ptr = OpenSSLPtr<X509, X509_free>;
using X509ExtensionPtr = OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;

// Bytes OpenSSL allocated for the caller (i2d_* output and the like).
struct OpenSSLBytesFree {
  void operator()(unsigned char* bytes) const noexcept { OPENSSL_free(bytes); }
};
using OpenSSLBytes = std::unique_ptr<unsigned char, OpenSSLBytesFree>;

}  // namespace morvane::support
