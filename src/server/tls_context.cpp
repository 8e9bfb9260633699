/*
 * Builds a server TLS context from two PEM files. Both are read and parsed before the context is
 * created, so an unreadable file or a mismatched pair ends early with an error. The first
 * certificate is the server's own; the later ones become its chain. OpenSSL's per-thread error
 * queue is emptied after parsing, since a leftover entry can make a later TLS call on the thread
 * look failed.
 */
#include "server/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

#include "support/file.hpp"
#include "support/openssl.hpp"

namespace morvane::server {
namespace {

// The BIO reads the string's bytes in place, without a copy, so `bytes` must outlive it.
support::BIOPtr memoryBIO(const std::string& bytes) {
  return support::BIOPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM text, in order.
std::vector<support::X509Ptr> readCertificates(const std::string& pem) {
  std::vector<support::X509Ptr> chain;
  const support::BIOPtr bio = memoryBIO(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    chain.emplace_back(cert);
  // Running out of certificates ends the loop by an error, which is queued even on success.
  ERR_clear_error();
  return chain;
}

// Null when no key can be parsed.
support::PKeyPtr readPrivateKey(const std::string& pem) {
  const support::BIOPtr bio = memoryBIO(pem);
  support::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

}  // namespace

support::Result<boost::asio::ssl::context> loadTLSContext(const std::string& certFile,
                                                          const std::string& keyFile) {
  namespace ssl = boost::asio::ssl;
  auto certPEM = support::readFile(certFile);
  if (!certPEM) return std::unexpected(certPEM.error());
  auto keyPEM = support::readFile(keyFile);
  if (!keyPEM) return std::unexpected(keyPEM.error());

  const std::vector<support::X509Ptr> chain = readCertificates(*certPEM);
  if (chain.empty()) return support::fail("tls: failed to find any PEM data in certificate input");
  const support::PKeyPtr key = readPrivateKey(*keyPEM);
  if (!key) return support::fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return support::fail("tls: private key does not match public key");
  }

  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX* ctx = context.native_handle();
  // The context takes its own references, so `chain` and `key` may be freed on return.
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    ERR_clear_error();
    return support::fail("tls: cannot use the certificate and key");
  }
  // Starts at 1: with three certificates, 1 and 2 are added to the chain of certificate 0, which
  // must be set already.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      ERR_clear_error();
      return support::fail("tls: cannot add the certificate chain");
    }
  }
  return context;
}

}  // namespace morvane::server
