/*
 * Keeps a local certificate authority and a loopback TLS server certificate in one state
 * directory, creating or renewing them on demand. ensureLocalCa reads the PEM files back, decides
 * whether each key and certificate pair is still usable, and replaces a pair that is not. The CA
 * is settled first, because the server certificate is signed and checked with its key. Files are
 * written under a temporary name and then renamed, so a reader finds either the old content or the
 * complete new one.
 */
#include "ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/format.h"

namespace devservice {
namespace {

namespace fs = std::filesystem;

// One deleter for the OpenSSL types used here, so the smart pointers release them on every early
// return.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

constexpr long kDay = 24L * 60 * 60;

base::Error sslError(const char* what) {
  return base::Error(base::format("%s fehlgeschlagen", what));
}

base::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Error::sys(errno, p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The flush comes before the rename so that a failed write is reported while the old file is still
// in place.
base::Status writePublicFile(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".neu";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) return base::Error::sys(errno, tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return base::Error::sys(ec.value(), path.string());
  return {};
}

// No cipher is given, so the key comes out as unencrypted PEM. The memory belongs to the BIO,
// hence the copy into a string before `b` goes.
std::string toPem(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string toPem(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Text that does not parse gives a null Key, which ensureLocalCa treats like a missing file.
Key loadKey(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

// Reads only the first certificate in the text; in the server file that is the server's own, ahead
// of the CA's.
Cert loadCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

// X509_add_ext stores a copy, so `ext` still frees its own. The context carries both certificates
// because the key identifier extensions are computed from them.
base::Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslError("Zertifikatserweiterung");
  return {};
}

// A certificate for `subjectCn` valid for `days`, signed by `issuerKey` (self-signed when
// `issuer` is null).
base::Result<Cert> makeCert(EVP_PKEY* key, const char* subjectCn, long days, X509* issuer,
                            EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  if (!cert) return sslError("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("RAND_bytes");
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Starts a day in the past, so a client whose clock runs somewhat behind accepts a fresh
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quorvane Entwicklung"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subjectCn), -1, -1, 0);
  // Copies the name, so when self-signed the subject entries must already be in place.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* iss = issuer ? issuer : cert.get();
  base::Status st;
  if (ca) {
    // pathlen:0 lets this CA sign server certificates but no further CAs.
    if (!(st = addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")))
      return st.error();
    if (!(st = addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign")))
      return st.error();
  } else {
    if (!(st = addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE")))
      return st.error();
    if (!(st = addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature")))
      return st.error();
    if (!(st = addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth"))) return st.error();
    // Clients match the address they connect to against these entries, so a host not listed here
    // fails verification.
    if (!(st = addExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost")))
      return st.error();
  }
  // Hashes the public key, which must therefore be set by now. The authority identifier below is
  // taken from the issuer's copy of this extension.
  if (!(st = addExt(cert.get(), iss, NID_subject_key_identifier, "hash"))) return st.error();
  if (issuer && !(st = addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always")))
    return st.error();
  // Signs last, since the signature covers every field set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return sslError("X509_sign");
  return cert;
}

// X509_cmp_time returns 0 on an error, so an unreadable date also counts as expiring. With `days`
// 30, a certificate with 29 days left gives true, one with 31 false.
bool expiresWithin(X509* cert, long days) {
  time_t limit = time(nullptr) + days * kDay;
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

}  // namespace

base::Status writePrivateFile(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".neu";
  ::unlink(tmp.c_str());
  // O_EXCL after the unlink guarantees a newly created file, never an existing one with a wider
  // mode or a symlink's target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::sys(errno, tmp.string());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take only part of the data; the loop goes on with the rest.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Error::sys(err, tmp.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The umask may have removed nothing but could not have widened 0600; fchmod makes the mode
  // exact whatever the umask.
  if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::sys(err, tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::sys(err, path.string());
  }
  return {};
}

base::Result<TlsFiles> ensureLocalCa(const fs::path& stateDir) {
  std::error_code ec;
  fs::create_directories(stateDir, ec);
  if (ec) return base::Error::sys(ec.value(), stateDir.string());
  // Applies to a directory that already existed too, whose mode create_directories leaves alone.
  fs::permissions(stateDir, fs::perms::owner_all, ec);

  TlsFiles files{stateDir / "ca.pem", stateDir / "server.pem", stateDir / "server-key.pem"};
  const fs::path caKeyPath = stateDir / "ca-key.pem";

  Key caKey;
  Cert caCert;
  if (auto k = readFile(caKeyPath), c = readFile(files.caCert); k && c) {
    caKey = loadKey(*k);
    caCert = loadCert(*c);
  }
  bool newCa = false;
  // Also taken when either file was missing or did not parse, as both pointers are then null.
  if (!caKey || !caCert || expiresWithin(caCert.get(), 30)) {
    caKey.reset(EVP_EC_gen("P-256"));
    if (!caKey) return sslError("EVP_EC_gen");
    auto cert =
        makeCert(caKey.get(), "Quorvane lokale Entwicklungs-CA", 3650, nullptr, caKey.get(), true);
    if (!cert) return cert.error();
    caCert = std::move(*cert);
    if (auto st = writePrivateFile(caKeyPath, toPem(caKey.get())); !st) return st.error();
    if (auto st = writePublicFile(files.caCert, toPem(caCert.get())); !st) return st.error();
    newCa = true;
  }

  Cert serverCert;
  Key serverKey;
  // After a CA change the old server certificate carries the old key's signature, so it is not
  // even loaded and `valid` comes out false.
  if (!newCa) {
    if (auto k = readFile(files.serverKey), c = readFile(files.serverCert); k && c) {
      serverKey = loadKey(*k);
      serverCert = loadCert(*c);
    }
  }
  // The null checks must come first. X509_verify checks only the signature, so the expiry needs
  // its own test; a 365-day certificate is replaced once 7 days or fewer remain.
  bool valid = serverKey && serverCert && !expiresWithin(serverCert.get(), 7) &&
               X509_verify(serverCert.get(), caKey.get()) == 1;
  if (!valid) {
    serverKey.reset(EVP_EC_gen("P-256"));
    if (!serverKey) return sslError("EVP_EC_gen");
    auto cert = makeCert(serverKey.get(), "127.0.0.1", 365, caCert.get(), caKey.get(), false);
    if (!cert) return cert.error();
    serverCert = std::move(*cert);
    if (auto st = writePrivateFile(files.serverKey, toPem(serverKey.get())); !st) return st.error();
    // The server's certificate goes first, then its issuer: the order TLS servers expect in a
    // chain file, and the one loadCert relies on.
    if (auto st = writePublicFile(files.serverCert, toPem(serverCert.get()) + toPem(caCert.get()));
        !st)
      return st.error();
  }
  return files;
}

}  // namespace devservice
