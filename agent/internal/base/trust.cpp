/*
 * Decides which certificates are trusted beyond OpenSSL's default paths, and logs when
 * SSL_CERT_FILE is of no use. On a Mac the roots come from the system's trust settings:
 * bindTrustSettings fills a table of functions by name, trustedRoots walks the domains through
 * that table and turns each certificate's settings into a verdict, and addTrustedRoots puts the
 * resulting DER certificates into a TLS context's store. An incomplete table yields no roots, so
 * nothing calls through a null slot. Objects obtained from Copy or Create functions are released
 * here; those from Get functions are borrowed from their container.
 */
#include "base/trust.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/error.h"
#include "base/log.h"
#include "base/os/trust.h"

namespace base {

std::string extraTrustBundle(const char* certFileEnv, const char* systemBundle) {
  if (certFileEnv != nullptr && certFileEnv[0] != '\0') return {};
  // A std::string must not be built from a null pointer, hence the literal.
  return systemBundle != nullptr ? systemBundle : "";
}

namespace {

// Whether `path` holds a certificate as OpenSSL reads the file SSL_CERT_FILE names (PEM, any of
// the certificate labels it accepts).
bool holdsCertificate(const char* path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path, "r"), BIO_free);
  if (!bio) return false;
  auto freeInfos = [](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); };
  std::unique_ptr<STACK_OF(X509_INFO), decltype(freeInfos)> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr), freeInfos);
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later SSL_get_error
  // on this thread could take them for its own failure.
  ERR_clear_error();
  if (!infos) return false;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    // An entry may carry just a key or a revocation list; x509 is null then, so a file with
    // nothing but a private key counts as holding no certificate.
    if (sk_X509_INFO_value(infos.get(), i)->x509 != nullptr) return true;
  }
  return false;
}

}  // namespace

void reportUnusableCertFile(const char* certFileEnv) {
  if (certFileEnv == nullptr || certFileEnv[0] == '\0') return;
  int err = 0;
  int fd = ::open(certFileEnv, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    if (holdsCertificate(certFileEnv)) return;
  } else {
    // Kept at once, before a later call can overwrite errno. A value of 0 further down means that
    // the file opened but held no certificate.
    err = errno;
  }
  // Every reconnect dials again; the log should say it once, not every few seconds.
  static std::mutex mu;
  static std::string reported;
  {
    // Guards the remembered value alone; the logging below runs outside the lock.
    std::lock_guard lock(mu);
    if (reported == certFileEnv) return;
    reported = certFileEnv;
  }
  if (err != 0) {
    logf("SSL_CERT_FILE %s cannot be read (%v): its certificates are not trusted", certFileEnv,
         Error::sys(err, "open"));
  } else {
    logf("SSL_CERT_FILE %s holds no certificate: it adds no trusted root", certFileEnv);
  }
}

namespace {

constexpr int32_t kDomainUser = 0;
constexpr int32_t kDomainAdmin = 1;
constexpr int32_t kDomainSystem = 2;
constexpr int32_t kResultTrustRoot = 1;
constexpr int32_t kResultTrustAsRoot = 2;
constexpr int32_t kResultDeny = 3;
constexpr long kNumberSInt32 = 3;               // kCFNumberSInt32Type
constexpr uint32_t kEncodingUtf8 = 0x08000100;  // kCFStringEncodingUTF8

// kNone means that no setting applied to TLS, which is different from kDeny: it leaves a verdict
// from an earlier domain standing.
enum class Verdict { kNone, kTrust, kDeny };

// The settings' dictionary keys are CFSTR constants of the headers, not symbols: made here.
struct SettingKeys {
  const TrustSettingsSlots& s;
  const void* result = nullptr;
  const void* policy = nullptr;
  const void* application = nullptr;
  const void* policyString = nullptr;

  // Keeps a reference to the table, which must outlive this object because the destructor releases
  // the strings through it. If one string cannot be made, ok() is false and the destructor
  // releases just those that exist.
  explicit SettingKeys(const TrustSettingsSlots& slots) : s(slots) {
    result = s.CFStringCreateWithCString(nullptr, "kSecTrustSettingsResult", kEncodingUtf8);
    policy = s.CFStringCreateWithCString(nullptr, "kSecTrustSettingsPolicy", kEncodingUtf8);
    application =
        s.CFStringCreateWithCString(nullptr, "kSecTrustSettingsApplication", kEncodingUtf8);
    policyString =
        s.CFStringCreateWithCString(nullptr, "kSecTrustSettingsPolicyString", kEncodingUtf8);
  }
  ~SettingKeys() {
    for (const void* k : {result, policy, application, policyString}) {
      if (k) s.CFRelease(k);
    }
  }
  bool ok() const { return result && policy && application && policyString; }
};

// dlsym gives the address of the framework's variable, not the string it holds, so one dereference
// is needed before the value can serve as a key or be compared.
const void* symbolValue(const void* address) {
  return *static_cast<const void* const*>(address);
}

bool isSslPolicy(const TrustSettingsSlots& s, const void* policy) {
  const void* props = s.SecPolicyCopyProperties(policy);
  if (!props) return false;
  const void* oid = s.CFDictionaryGetValue(props, symbolValue(s.kSecPolicyOid));
  // oid is borrowed from props, so the comparison has to come before props is released.
  const bool ssl = oid && s.CFEqual(oid, symbolValue(s.kSecPolicyAppleSSL));
  s.CFRelease(props);
  return ssl;
}

Verdict verdictOf(const TrustSettingsSlots& s, const SettingKeys& k, const void* settings) {
  const long n = s.CFArrayGetCount(settings);
  // An empty list means trusted for everything. It must be told apart from a list in which no
  // entry applies, which ends as kNone.
  if (n == 0) return Verdict::kTrust;
  Verdict v = Verdict::kNone;
  for (long i = 0; i < n; ++i) {
    const void* entry = s.CFArrayGetValueAtIndex(settings, i);
    if (!entry) continue;
    // Limited to one program or one host name: not a root for this program's connections.
    if (s.CFDictionaryGetValue(entry, k.application) ||
        s.CFDictionaryGetValue(entry, k.policyString)) {
      continue;
    }
    if (const void* policy = s.CFDictionaryGetValue(entry, k.policy)) {
      if (!isSslPolicy(s, policy)) continue;
    }
    // Stays in force when the entry has no result key: such an entry counts as TrustRoot.
    int32_t result = kResultTrustRoot;
    if (const void* number = s.CFDictionaryGetValue(entry, k.result)) {
      if (!s.CFNumberGetValue(number, kNumberSInt32, &result)) continue;
    }
    // A denial ends the search, while trust is only noted, since a later entry may still deny. For
    // {TrustRoot} followed by {Deny, SSL policy}, v becomes kTrust and the second entry then
    // returns kDeny.
    if (result == kResultDeny) return Verdict::kDeny;
    if (result == kResultTrustRoot || result == kResultTrustAsRoot) v = Verdict::kTrust;
  }
  return v;
}

}  // namespace

bool TrustSettingsSlots::complete() const {
  return SecTrustSettingsCopyCertificates && SecTrustSettingsCopyTrustSettings &&
         SecCertificateCopyData && SecPolicyCopyProperties && CFArrayGetCount &&
         CFArrayGetValueAtIndex && CFDictionaryGetValue && CFNumberGetValue && CFDataGetBytePtr &&
         CFDataGetLength && CFStringCreateWithCString && CFEqual && CFRelease && kSecPolicyOid &&
         kSecPolicyAppleSSL;
}

TrustSettingsSlots bindTrustSettings(const std::string& security,
                                     const std::string& coreFoundation) {
  void* sec = ::dlopen(security.c_str(), RTLD_NOW | RTLD_GLOBAL);
  void* cf = ::dlopen(coreFoundation.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!sec || !cf) return {};
  TrustSettingsSlots s;
  auto bind = [](void* lib, auto& slot, const char* name) {
    // decltype(slot) is a reference to the function pointer member; the reference is stripped to
    // get the type to cast to.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
  };
// Each slot is named exactly like its symbol, so one name serves as both member and dlsym string.
// Renaming a slot would break the lookup.
#define BIND(lib, name) bind(lib, s.name, #name)
  BIND(sec, SecTrustSettingsCopyCertificates);
  BIND(sec, SecTrustSettingsCopyTrustSettings);
  BIND(sec, SecCertificateCopyData);
  BIND(sec, SecPolicyCopyProperties);
  BIND(cf, CFArrayGetCount);
  BIND(cf, CFArrayGetValueAtIndex);
  BIND(cf, CFDictionaryGetValue);
  BIND(cf, CFNumberGetValue);
  BIND(cf, CFDataGetBytePtr);
  BIND(cf, CFDataGetLength);
  BIND(cf, CFStringCreateWithCString);
  BIND(cf, CFEqual);
  BIND(cf, CFRelease);
#undef BIND
  s.kSecPolicyOid = ::dlsym(sec, "kSecPolicyOid");
  s.kSecPolicyAppleSSL = ::dlsym(sec, "kSecPolicyAppleSSL");
  // A partly bound table is dropped whole, so callers get either a full table or an empty one.
  return s.complete() ? s : TrustSettingsSlots{};
}

std::vector<std::vector<uint8_t>> trustedRoots(const TrustSettingsSlots& s) {
  if (!s.complete()) return {};
  const SettingKeys keys(s);
  if (!keys.ok()) return {};
  std::map<std::vector<uint8_t>, bool> trusted;
  std::vector<std::vector<uint8_t>> order;
  // The order carries the precedence: insert_or_assign below lets a later domain overwrite an
  // earlier verdict.
  for (int32_t domain : {kDomainSystem, kDomainAdmin, kDomainUser}) {
    const void* certs = nullptr;
    // A domain without trust settings answers with an error (errSecNoTrustSettings).
    if (s.SecTrustSettingsCopyCertificates(domain, &certs) != 0 || !certs) continue;
    const long n = s.CFArrayGetCount(certs);
    for (long i = 0; i < n; ++i) {
      const void* cert = s.CFArrayGetValueAtIndex(certs, i);
      const void* settings = nullptr;
      if (!cert || s.SecTrustSettingsCopyTrustSettings(cert, domain, &settings) != 0 || !settings) {
        continue;
      }
      const Verdict v = verdictOf(s, keys, settings);
      // The verdict is a plain value, so the settings can go before the kNone check leaves this
      // round of the loop.
      s.CFRelease(settings);
      if (v == Verdict::kNone) continue;
      const void* data = s.SecCertificateCopyData(cert);
      if (!data) continue;
      const uint8_t* p = s.CFDataGetBytePtr(data);
      const long len = s.CFDataGetLength(data);
      if (p && len > 0) {
        std::vector<uint8_t> der(p, p + len);
        // second is true only for a new key, so order lists a certificate once, at its first
        // sighting, even if that verdict was a denial. Trusted in the system domain and denied in
        // the admin domain, it keeps its place but its flag turns false.
        if (trusted.insert_or_assign(der, v == Verdict::kTrust).second) {
          order.push_back(std::move(der));
        }
      }
      s.CFRelease(data);
    }
    // The cert pointers are borrowed from this array, so it is released only after the loop.
    s.CFRelease(certs);
  }
  std::vector<std::vector<uint8_t>> out;
  for (auto& der : order) {
    if (trusted[der]) out.push_back(std::move(der));
  }
  return out;
}

int addTrustedRoots(ssl_ctx_st* ctx, const std::vector<std::vector<uint8_t>>& roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (const auto& der : roots) {
    // d2i_X509 moves the pointer it is given, hence a copy per certificate.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    added += X509_STORE_add_cert(store, cert) == 1;
    // The store takes its own reference when it adds the certificate, so ours is dropped either
    // way.
    X509_free(cert);
  }
  ERR_clear_error();
  return added;
}

const std::vector<std::vector<uint8_t>>& systemTrustedRoots() {
  // Initialised on first use and then kept: changes to the trust settings show up only after a
  // restart.
  static const std::vector<std::vector<uint8_t>> kRoots = trustedRoots(os::systemTrustSettings());
  return kRoots;
}

}  // namespace base
