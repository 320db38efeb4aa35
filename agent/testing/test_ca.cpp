/*
 * Builds a small certificate hierarchy in memory with OpenSSL: two self-signed authorities and the
 * server certificates they issue, handed out as PEM text. The public accessors go through certs(),
 * whose function-local static creates everything on the first call and keeps it unchanged, so the
 * returned references last until static destruction. A step that fails its check() ends the
 * process.
 */
#include "testing/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace agenttest {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// Test set-up that cannot go on: failing loudly is the right answer in a test binary.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
  }
}

KeyPtr newKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

// OpenSSL parses `value` as it would a configuration entry. The context names both certificates
// because "hash" and "keyid" are computed from their keys. X509_add_ext stores a copy, so `ext`
// still frees its own object.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// `issuer`/`issuerKey` null: self-signed. `san` null: a CA certificate.
CertPtr makeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 const char* san) {
  // Gives each certificate its own serial number. The counter needs no lock because makeCert runs
  // only while the static in certs() is being initialized, which the language serializes.
  static long serial = 1;
  CertPtr c(X509_new());
  check(c != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Validity starts an hour back, so a clock that runs slightly behind still accepts the
  // certificate; it ends after 30 days.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  // Hashes the subject's public key, so X509_set_pubkey has to come first. The "keyid" extension
  // of an issued certificate copies this value from its signer.
  addExt(c.get(), signer, NID_subject_key_identifier, "hash");
  if (san == nullptr) {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), signer, NID_authority_key_identifier, "keyid");
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    addExt(c.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  // X509_sign returns the signature's length, hence the test for more than 0.
  check(X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return c;
}

std::string certPem(X509* c) {
  std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), c) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // `b` frees them.
  return std::string(data, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

constexpr const char* kLocalSan = "IP:127.0.0.1,DNS:localhost";

struct Authority {
  // Must stay declared before `cert`, whose initializer already uses the key.
  KeyPtr key = newKey();
  CertPtr cert;
  std::string pem;
  explicit Authority(const char* cn) : cert(makeCert(cn, key.get(), nullptr, nullptr, nullptr)) {
    pem = certPem(cert.get());
  }
  CertPair issue(const char* san) const {
    KeyPtr k = newKey();
    CertPtr c = makeCert("test service", k.get(), cert.get(), key.get(), san);
    return {certPem(c.get()), keyPem(k.get())};
  }
};

struct Certs {
  // Both authorities must stay ahead of the pairs below, which they issue during member
  // initialization in declaration order.
  Authority trusted{"Handreach Test CA"};
  Authority stranger{"Untrusted Test CA"};
  CertPair good = trusted.issue(kLocalSan);
  CertPair untrusted = stranger.issue(kLocalSan);
  CertPair wrongHost = trusted.issue("DNS:wrong-host.invalid");
};

const Certs& certs() {
  static const Certs kCerts;
  return kCerts;
}

}  // namespace

const std::string& testCaPem() {
  return certs().trusted.pem;
}

const CertPair& serverCert(CertKind kind) {
  switch (kind) {
    case CertKind::kUntrusted:
      return certs().untrusted;
    case CertKind::kWrongHost:
      return certs().wrongHost;
    case CertKind::kTrusted:
      break;
  }
  return certs().good;
}

}  // namespace agenttest
