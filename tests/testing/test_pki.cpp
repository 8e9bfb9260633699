/*
 * Makes throwaway certificates and keys for TLS tests with OpenSSL and writes them out as PEM text
 * or temporary files. TestPki::make() builds a chain from the top down: a self-signed CA, an
 * intermediate if asked for, then a server certificate signed by the last of these. The helpers
 * that convert keys parse PEM into a key and encode it again in another form. Failed OpenSSL steps
 * mostly surface through check(), which throws and so stops the test at the step that failed.
 */
#include "testing/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/openssl.hpp"

namespace morvane::testing_support {
namespace {

using KeyPtr = support::PKeyPtr;
using CertPtr = support::X509Ptr;
using BIOPtr = support::OpenSSLPtr<BIO, BIO_free_all>;
using BnPtr = support::BIGNUMPtr;
using ExtPtr = support::X509ExtensionPtr;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

KeyPtr newKey(bool rsa = false) {
  KeyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context tells OpenSSL which certificates to derive values from: "hash" uses the subject's
// public key, "keyid" the issuer's key identifier. X509_add_ext stores a copy, so `ext` still
// frees its own; -1 appends at the end.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, value);
}

// `issuer`/`issuerKey` null means self-signed.
CertPtr newCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                bool ca = false, const std::string& names = {}) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;  // serials must be positive
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  // Version 3 is what allows extensions. The validity runs from an hour ago, which tolerates a
  // slightly slow clock, to 24 hours ahead. The public key has to be in place before the key
  // identifier below is computed from it.
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1,
        "certificate fields");
  X509* signer = issuer ? issuer : cert.get();
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Copied from the issuer's subject key identifier, which it already has, as issuers are
  // completed first.
  if (issuer != nullptr)
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr || ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  // Signed last, as the signature covers all the fields and extensions set above. X509_sign
  // returns the signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// `write` gets a memory BIO and must return 1 on success. The data pointer belongs to the BIO, so
// the text is copied out before the BIO is freed on return.
template <class Write>
std::string toPEM(Write write) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certPEM(X509* cert) {
  return toPEM([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

std::string keyPEM(EVP_PKEY* key) {
  return toPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Created on first use; removed when the process that created it exits (not by forked children).
struct TempDir {
  std::filesystem::path path;
  pid_t owner = getpid();
  TempDir() {
    // mkdtemp replaces the six X's in place, so `pattern` holds the real directory name
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    if (getpid() == owner) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

TestPki TestPki::make(std::string caCommonName) {
  return make(Options{.caCommonName = std::move(caCommonName)});
}

TestPki TestPki::make(const Options& options) {
  KeyPtr caKey = newKey();
  CertPtr ca = newCert(options.caCommonName, caKey.get(), nullptr, nullptr);
  TestPki pki{certPEM(ca.get()), keyPEM(caKey.get()), "", "", ""};
  // These two borrow from whichever pair signs the server certificate: the CA's at first, the
  // intermediate's if there is one.
  X509* issuer = ca.get();
  EVP_PKEY* issuerKey = caKey.get();
  // Declared outside the block below so that `issuer` and `issuerKey` still point to live objects
  // when the server certificate is signed.
  KeyPtr intermediateKey;
  CertPtr intermediate;
  if (options.intermediate) {
    intermediateKey = newKey();
    intermediate = newCert(options.caCommonName + " intermediate", intermediateKey.get(), ca.get(),
                           caKey.get(),
                           /*ca=*/true);
    pki.intermediateCertPEM = certPEM(intermediate.get());
    issuer = intermediate.get();
    issuerKey = intermediateKey.get();
  }
  KeyPtr serverKey = newKey(options.rsaServerKey);
  CertPtr server =
      newCert("localhost", serverKey.get(), issuer, issuerKey, /*ca=*/false, options.serverNames);
  pki.serverCertPEM = certPEM(server.get());
  pki.serverKeyPEM = keyPEM(serverKey.get());
  return pki;
}

// Without `traditional` the key comes out as PKCS#8 ("BEGIN PRIVATE KEY"); with it, in the older
// form specific to the key type, such as "BEGIN RSA PRIVATE KEY".
std::string reencodeKey(const std::string& pem, bool traditional) {
  const support::BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading a private key");
  if (!traditional) return keyPEM(key.get());
  return toPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
}

// The prefix picks the generator: "RSA-3072" gives an RSA key of 3072 bits from the digits after
// the dash, "P-384" is passed whole as a curve name, and anything else, such as "ED25519", is
// taken as an OpenSSL key type that needs no parameters. An unknown name yields a null key and so
// an exception.
std::string newPrivateKeyPEM(const std::string& kind) {
  KeyPtr key;
  if (kind.starts_with("RSA-")) {
    key.reset(EVP_RSA_gen(static_cast<unsigned>(std::stoul(kind.substr(4)))));
  } else if (kind.starts_with("P-")) {
    key.reset(EVP_EC_gen(kind.c_str()));
  } else {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, kind.c_str()));
  }
  check(key != nullptr, "key generation");
  return keyPEM(key.get());
}

std::string publicKeyPEM(const std::string& privatePEM) {
  const support::BIOPtr in(BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading a private key");
  return toPEM([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
}

// The result is encrypted PKCS#8 under AES-256-CBC. The passphrase goes in with its length, so no
// password callback is needed.
std::string encryptedKeyPEM(const std::string& privatePEM, const std::string& passphrase) {
  const support::BIOPtr in(BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading a private key");
  return toPEM([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                         static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
}

std::string writeTempFile(const std::string& contents, const std::string& suffix) {
  // Constructed once, on the first call, and shared by all later ones, so the files stay until the
  // process exits.
  static TempDir dir;
  static std::atomic<unsigned> counter{0};
  // The atomic counter gives concurrent callers different names: the first call with suffix ".pem"
  // writes "file-1.pem".
  const auto path = dir.path / ("file-" + std::to_string(++counter) + suffix);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // Closed before the check, because buffered data may reach the disk only now and a failed flush
  // shows up in the stream's state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

}  // namespace morvane::testing_support
