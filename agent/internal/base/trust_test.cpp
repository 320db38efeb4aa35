/*
 * Tests the bundle choice, the log lines for an unusable SSL_CERT_FILE, and the reading of the
 * Mac's trust settings without needing a Mac. FakeSecurity fills the same function table that the
 * real frameworks would, builds its answers as CfObject values, and records which of them were
 * handed out with a reference. The tests add certificates per domain, run trustedRoots on the
 * table and compare the DER bytes; several also check that each reference was given back. The last
 * test puts a real CA into an OpenSSL store and verifies against it.
 */
#include "base/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "testing/test_ca.h"

namespace base {
namespace {

// The function only looks at its two arguments, so the paths in the table need not exist.
TEST(Trust, ExtraBundleChoice) {
  constexpr const char* kMac = "/etc/ssl/cert.pem";
  struct Case {
    const char* certFileEnv;
    const char* systemBundle;
    const char* want;
  } cases[] = {
      {nullptr, kMac, kMac},           // a Mac without SSL_CERT_FILE: the system's roots
      {"", kMac, kMac},                // set but empty: as unset
      {"/tmp/test-ca.pem", kMac, ""},  // the named bundle alone
      {nullptr, nullptr, ""},          // default paths are the system's store
      {"/tmp/test-ca.pem", nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extraTrustBundle(c.certFileEnv, c.systemBundle), c.want)
        << (c.certFileEnv ? c.certFileEnv : "(unset)") << " / "
        << (c.systemBundle ? c.systemBundle : "(none)");
  }
}

// What reportUnreadableCertFile logs for each call in `values`.
std::string logged(const std::vector<const char*>& values) {
  char path[] = "/tmp/trust-log-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  // The call hands back the previous descriptor. It is restored before the temporary file is
  // closed, or later log lines would go to a closed descriptor.
  int old = setLogStderrFd(fd);
  for (const char* v : values) reportUnusableCertFile(v);
  setLogStderrFd(old);
  ::close(fd);
  // Opened afresh by path so that reading starts at the beginning, whatever the offset of the
  // descriptor used for writing.
  std::ifstream in(path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  ::unlink(path);
  return text;
}

TEST(Trust, AnUnusableCertFileIsNamedOnce) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps parallel runs from using the same files, and gives values that earlier
  // reports in this process will not have used.
  const std::string tag = std::to_string(::getpid());
  const std::string missing = (dir / ("fehlt-" + tag + ".pem")).string();
  const std::string good = (dir / ("da-" + tag + ".pem")).string();
  const std::string empty = (dir / ("leer-" + tag + ".pem")).string();
  const std::string cutShort = (dir / ("kaputt-" + tag + ".pem")).string();
  std::ofstream(good) << agenttest::testCaPem();
  std::ofstream(empty) << "";
  // A begin line without body or end: the file opens, but the PEM reader gets no certificate out
  // of it, so it must be reported like the empty one.
  std::ofstream(cutShort) << "-----BEGIN CERTIFICATE-----\n";

  // missing is never created and takes the path where open fails; empty and cutShort open but
  // yield nothing. The two repeated values follow each other directly and must add no second line.
  // The last two arguments stand for a variable that is empty or unset and must log nothing.
  std::string text = logged({missing.c_str(), missing.c_str(), good.c_str(), empty.c_str(),
                             empty.c_str(), cutShort.c_str(), "", nullptr});
  for (const auto& f : {good, empty, cutShort}) std::filesystem::remove(f);
  EXPECT_NE(text.find("SSL_CERT_FILE " + missing + " cannot be read"), std::string::npos) << text;
  EXPECT_NE(text.find("SSL_CERT_FILE " + empty + " holds no certificate"), std::string::npos)
      << text;
  EXPECT_NE(text.find("SSL_CERT_FILE " + cutShort + " holds no certificate"), std::string::npos)
      << text;
  for (const auto& f : {missing, empty}) {
    // The first and the last occurrence coincide only if the path appears exactly once; its
    // presence was checked above.
    EXPECT_EQ(text.find(f), text.rfind(f)) << "logged more than once:\n" << text;
  }
  EXPECT_EQ(text.find(good), std::string::npos) << text;
}

// One object of the fake Security framework below.
struct CfObject {
  // One struct serves all kinds, and kind tells which of the fields below mean something. It also
  // lets equal() and dictionaryValue() tell a string from other objects.
  enum Kind { kArray, kCert, kData, kString, kNumber, kDict, kPolicy } kind = kArray;
  std::vector<const void*> items;  // array
  std::string text;                // certificate and data bytes, string text, policy OID
  int32_t number = 0;
  std::map<std::string, const void*> values;  // dictionary, by the key's text

  static CfObject of(Kind kind, std::string text = {}) {
    CfObject o;
    o.kind = kind;
    o.text = std::move(text);
    return o;
  }
};
// What the data symbols kSecPolicyOid and kSecPolicyAppleSSL hold.
constexpr const char* kSslPolicyOid = "1.2.840.113635.100.1.3";
// These two live outside any FakeSecurity and are not recorded as owned, so releasing one would
// count as a bad release, as would releasing a borrowed object.
const CfObject kOidKeyObject = CfObject::of(CfObject::kString, "SecPolicyOid");
const CfObject kSslOidObject = CfObject::of(CfObject::kString, kSslPolicyOid);
// Pointer variables rather than the objects themselves: the table carries the address of such a
// variable, just as dlsym returns it for a data symbol, and the code under test dereferences it
// once.
const void* const kOidKey = &kOidKeyObject;
const void* const kSslOid = &kSslOidObject;

class FakeSecurity;
// The table holds plain function pointers with no room for a context argument, so the static
// callbacks reach their state through this pointer. Constructing a FakeSecurity sets it and
// destroying one clears it, so two must not overlap.
FakeSecurity* currentSecurity = nullptr;  // the one in use; tests run one at a time

// A fake Security framework behind the trust settings' table: certificates with their settings
// per domain, as objects that are released like CF objects.
class FakeSecurity {
 public:
  struct Setting {
    // With no arguments this is a setting that says nothing, which still makes a list of one
    // entry. That is a different case from an empty list of settings.
    explicit Setting(std::optional<int32_t> r = std::nullopt, std::string oid = {},
                     bool app = false)
        : result(r), policyOid(std::move(oid)), application(app) {}
    std::optional<int32_t> result;  // kSecTrustSettingsResult; absent when empty
    std::string policyOid;          // kSecTrustSettingsPolicy's OID; none when empty
    bool application = false;       // limited to one program
  };
  static constexpr const char* kSsl = kSslPolicyOid;
  static constexpr const char* kSmime = "1.2.840.113635.100.1.8";

  FakeSecurity() { currentSecurity = this; }
  ~FakeSecurity() { currentSecurity = nullptr; }

  // Puts `der` into `domain` with these settings (empty: trusted for everything).
  void add(int32_t domain, const std::string& der, std::vector<Setting> settings) {
    domains_[domain].push_back({der, std::move(settings)});
  }
  // The callbacks work only while this object lives, since they go through currentSecurity.
  TrustSettingsSlots slots() const {
    TrustSettingsSlots s;
    s.SecTrustSettingsCopyCertificates = copyCertificates;
    s.SecTrustSettingsCopyTrustSettings = copyTrustSettings;
    s.SecCertificateCopyData = copyData;
    s.SecPolicyCopyProperties = policyProperties;
    s.CFArrayGetCount = arrayCount;
    s.CFArrayGetValueAtIndex = arrayValue;
    s.CFDictionaryGetValue = dictionaryValue;
    s.CFNumberGetValue = numberValue;
    s.CFDataGetBytePtr = dataBytes;
    s.CFDataGetLength = dataLength;
    s.CFStringCreateWithCString = createString;
    s.CFEqual = equal;
    s.CFRelease = release;
    s.kSecPolicyOid = &kOidKey;
    s.kSecPolicyAppleSSL = &kSslOid;
    return s;
  }
  // Objects handed out with a reference and not released, and releases of anything else.
  size_t live() const { return owned_.size(); }
  int badReleases = 0;

 private:
  using Object = CfObject;
  struct Entry {
    std::string der;
    std::vector<Setting> settings;
  };

  static FakeSecurity& self() { return *currentSecurity; }
  // owned is true for what a Copy or Create function returns and the caller must release, false
  // for what stays inside a container. Released objects leave owned_ but remain in objects_ until
  // the fake is destroyed.
  const Object* make(Object o, bool owned) {
    objects_.push_back(std::move(o));
    const Object* p = &objects_.back();
    if (owned) owned_.insert(p);
    return p;
  }
  static const Object& obj(const void* p) { return *static_cast<const Object*>(p); }

  static int32_t copyCertificates(int32_t domain, const void** out) {
    auto it = self().domains_.find(domain);
    // A domain to which nothing was added answers with an error instead of an empty array, so the
    // tests that fill one domain also cover the skipping of the others.
    if (it == self().domains_.end()) return -25263;  // errSecNoTrustSettings
    Object array = Object::of(Object::kArray);
    for (size_t i = 0; i < it->second.size(); ++i) {
      Object cert = Object::of(Object::kCert);
      cert.text = it->second[i].der;
      // Packs domain and index into one number so that copyTrustSettings can find the entry again:
      // the third certificate of domain 1 gets 1 * 1000 + 2 = 1002, and 1002 / 1000 and 1002 %
      // 1000 give back 1 and 2. It holds for up to 1000 certificates per domain.
      cert.number = static_cast<int32_t>(domain * 1000 + i);
      array.items.push_back(self().make(cert, false));
    }
    *out = self().make(array, true);
    return 0;
  }
  static int32_t copyTrustSettings(const void* cert, int32_t domain, const void** out) {
    const int32_t n = obj(cert).number;
    // A certificate is known only in the domain it was listed for; asking with another one is an
    // error.
    if (n / 1000 != domain) return -50;
    const Entry& e = self().domains_[domain][n % 1000];
    Object array = Object::of(Object::kArray);
    for (const Setting& s : e.settings) {
      Object dict = Object::of(Object::kDict);
      // An unset result leaves the key out altogether, which is how the default of TrustRoot gets
      // tested.
      if (s.result) {
        Object num = Object::of(Object::kNumber);
        num.number = *s.result;
        dict.values["kSecTrustSettingsResult"] = self().make(num, false);
      }
      if (!s.policyOid.empty()) {
        Object policy = Object::of(Object::kPolicy);
        policy.text = s.policyOid;
        dict.values["kSecTrustSettingsPolicy"] = self().make(policy, false);
      }
      if (s.application) {
        // The kind of the value does not matter, since the code under test only checks whether the
        // key is present.
        dict.values["kSecTrustSettingsApplication"] = self().make(Object::of(Object::kData), false);
      }
      array.items.push_back(self().make(dict, false));
    }
    *out = self().make(array, true);
    return 0;
  }
  static const void* copyData(const void* cert) {
    Object data = Object::of(Object::kData);
    data.text = obj(cert).text;
    return self().make(data, true);
  }
  static const void* policyProperties(const void* policy) {
    Object dict = Object::of(Object::kDict);
    Object oid = Object::of(Object::kString);
    oid.text = obj(policy).text;
    // The OID goes in under the text of the key that kOidKey points to, so the lookup succeeds
    // only if the caller dereferenced the symbol address. The value is a new object, not
    // kSslOidObject, so comparing pointers instead of calling CFEqual would find no SSL policy.
    dict.values[obj(symbolOf(&kOidKey)).text] = self().make(oid, false);
    return self().make(dict, true);
  }
  static long arrayCount(const void* a) { return static_cast<long>(obj(a).items.size()); }
  // at() throws on an index outside the array instead of reading past its end.
  static const void* arrayValue(const void* a, long i) { return obj(a).items.at(i); }
  static const void* dictionaryValue(const void* d, const void* key) {
    // Keys match by text and not by address, because the caller creates its own key strings. A
    // symbol address passed without being dereferenced is not a valid object at all.
    if (obj(key).kind != Object::kString) return nullptr;
    auto it = obj(d).values.find(obj(key).text);
    return it == obj(d).values.end() ? nullptr : it->second;
  }
  static uint8_t numberValue(const void* n, long type, void* out) {
    // Refuses other number types, as the output is written as 32 bits.
    if (type != 3) return 0;  // kCFNumberSInt32Type
    *static_cast<int32_t*>(out) = obj(n).number;
    return 1;
  }
  static const uint8_t* dataBytes(const void* d) {
    return reinterpret_cast<const uint8_t*>(obj(d).text.data());
  }
  static long dataLength(const void* d) { return static_cast<long>(obj(d).text.size()); }
  static const void* createString(const void* alloc, const char* text, uint32_t encoding) {
    // Accepts only the default allocator and UTF-8. With a null string the keys are incomplete and
    // trustedRoots returns nothing, so a wrong argument shows up in the cases that expect a root.
    if (alloc != nullptr || encoding != 0x08000100) return nullptr;
    Object str = Object::of(Object::kString);
    str.text = text;
    // Owned, so the live() checks also cover the key strings that SettingKeys must release in its
    // destructor.
    return self().make(str, true);
  }
  static uint8_t equal(const void* a, const void* b) {
    return obj(a).kind == obj(b).kind && obj(a).text == obj(b).text;
  }
  static void release(const void* p) {
    // erase() returns 0 for a borrowed object and for one already released, so both over-releasing
    // and releasing what came from a Get function are counted.
    if (self().owned_.erase(static_cast<const Object*>(p)) == 0) ++self().badReleases;
  }
  static const void* symbolOf(const void* address) {
    return *static_cast<const void* const*>(address);
  }

  // A deque because push_back leaves existing elements where they are; the raw pointers handed
  // out, stored in arrays and kept in owned_ would dangle if a vector regrew.
  std::deque<Object> objects_;
  std::set<const Object*> owned_;
  std::map<int32_t, std::vector<Entry>> domains_;
};

constexpr int32_t kUser = 0, kAdmin = 1, kSystem = 2;
constexpr int32_t kTrustRoot = 1, kTrustAsRoot = 2, kDeny = 3, kUnspecified = 4;

// One certificate in one domain: whether its settings make it a TLS root.
TEST(MacTrustSettings, WhichSettingsMakeARoot) {
  using S = FakeSecurity::Setting;
  struct Case {
    const char* name;
    int32_t domain;
    std::vector<S> settings;
    bool trusted;
  } cases[] = {
      {"system root, trusted for everything", kSystem, {}, true},
      {"admin root, result left out (TrustRoot)", kAdmin, {S{}}, true},
      {"user-domain root for TLS", kUser, {S{kTrustRoot, FakeSecurity::kSsl}}, true},
      {"intermediate trusted as root", kUser, {S{kTrustAsRoot}}, true},
      {"denied", kAdmin, {S{kDeny}}, false},
      {"denied for TLS, trusted otherwise",
       kUser,
       {S{kTrustRoot}, S{kDeny, FakeSecurity::kSsl}},
       false},
      {"trusted for mail only", kUser, {S{kTrustRoot, FakeSecurity::kSmime}}, false},
      {"trusted for one program only", kUser, {S{kTrustRoot, "", true}}, false},
      {"unspecified", kUser, {S{kUnspecified}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so that neither certificates nor reference counts carry over.
    FakeSecurity sec;
    sec.add(c.domain, "der-of-root", c.settings);
    const std::vector<uint8_t> der{'d', 'e', 'r', '-', 'o', 'f', '-', 'r', 'o', 'o', 't'};
    std::vector<std::vector<uint8_t>> want;
    // A certificate that is not trusted must be absent from the result, so want stays empty.
    if (c.trusted) want.push_back(der);
    EXPECT_EQ(trustedRoots(sec.slots()), want);
    // Checked for the rejected cases too, since those leave the loop early and still have to
    // release what they obtained.
    EXPECT_EQ(sec.live(), 0u);
    EXPECT_EQ(sec.badReleases, 0);
  }
}

// The user's verdict replaces the admin's, the admin's the system's.
TEST(MacTrustSettings, ALaterDomainDecides) {
  FakeSecurity sec;
  sec.add(kSystem, "A", {});
  sec.add(kSystem, "B", {});
  sec.add(kAdmin, "B", {FakeSecurity::Setting{kDeny}});
  sec.add(kAdmin, "C", {FakeSecurity::Setting{kDeny}});
  sec.add(kUser, "C", {});
  sec.add(kUser, "A", {FakeSecurity::Setting{kDeny}});
  // A is trusted by the system and then denied by the user. B is trusted by the system and denied
  // by the admin, with no user entry to change that. C is denied by the admin first and trusted by
  // the user afterwards, so it alone remains, although its first verdict was a denial.
  EXPECT_EQ(trustedRoots(sec.slots()), (std::vector<std::vector<uint8_t>>{{'C'}}));
  EXPECT_EQ(sec.live(), 0u);
}

// Without the framework (or off a Mac) nothing is added: the roots are what they were before.
TEST(MacTrustSettings, AMissingFrameworkAddsNothing) {
  // Neither path can be opened, so binding returns the empty table.
  const TrustSettingsSlots none = bindTrustSettings("/nonexistent/Security", "/nonexistent/CF");
  EXPECT_FALSE(none.complete());
  EXPECT_TRUE(trustedRoots(none).empty());
  FakeSecurity sec;
  sec.add(kSystem, "A", {});
  TrustSettingsSlots partial = sec.slots();
  // A single missing symbol must be enough to give up. Certificate A would otherwise count as a
  // root, since its empty settings never need the SSL policy symbol.
  partial.kSecPolicyAppleSSL = nullptr;
  EXPECT_TRUE(trustedRoots(partial).empty());
}

TEST(MacTrustSettings, RootsGoIntoTheTlsContextsStore) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(agenttest::testCaPem().data(), int(agenttest::testCaPem().size())), BIO_free);
  X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(ca, nullptr);
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, which is why it is copied
  // and then freed with OPENSSL_free.
  const int len = i2d_X509(ca, &der);
  ASSERT_GT(len, 0);
  std::vector<uint8_t> caDer(der, der + len);
  OPENSSL_free(der);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // The three bytes are no certificate: they must be skipped without keeping the CA after them
  // from being added, so the count is 1.
  EXPECT_EQ(addTrustedRoots(ctx.get(), {{1, 2, 3}, caDer}), 1);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
  // No intermediates are passed, so the chain can end only at a root found in the store. The store
  // holds its own certificate parsed from caDer, not the ca object being verified.
  ASSERT_EQ(X509_STORE_CTX_init(check.get(), store, ca, nullptr), 1);
  EXPECT_EQ(X509_verify_cert(check.get()), 1) << "the added root verifies itself";
  X509_free(ca);
}

}  // namespace
}  // namespace base
