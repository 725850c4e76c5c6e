/*
 * Loads a PKCS#11 library at run time to list tokens, list certificates and sign with a private
 * key held on a token. Pkcs11Context::open initialises the library and binds its entry points into
 * a Module, which finalises and unloads it when destroyed. Each call that needs the token opens a
 * Session (open plus user login) that lasts only for that call, so logout and close happen when it
 * returns or throws. with_key pairs the certificate and private key sharing one CKA_ID and hands a
 * TokenKey to a callback while the session lives; sign_data hashes the data and lets that key sign
 * the digest. A second part gathers candidate library paths from known files and p11-kit
 * registrations.
 */
#include "folvane/sign/pkcs11.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "folvane/base/error.h"
#include "folvane/base/hex.h"
#include "folvane/base/utf.h"
#include "folvane/sign/cert_store.h"
#include "folvane/sign/cms.h"

namespace folvane::sign::pkcs11 {

namespace {

// Every failure in this file becomes a signature FolvaneError; [[noreturn]] lets callers use it
// where a value would otherwise be needed.
[[noreturn]] void fail(std::string text) {
  throw FolvaneError::signature(std::move(text));
}

// The return code as 0x plus at least eight hex digits, e.g. 0xa0 becomes "0x000000a0".
std::string rv_text(CK_RV rv) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(rv));
  return buf;
}

std::string loader_error(const char* fallback) {
  // dlerror returns the pending message and clears it; null means none was recorded, so the
  // fallback is used.
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}

// Code points treated as white space when trimming: the ASCII range tab to carriage return, space,
// and the listed Unicode spaces and separators.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Bytes as UTF-8 (invalid sequences replaced), without trailing (and with
// `both`, leading) white space.
std::string clean_text(const unsigned char* p, std::size_t n, bool both) {
  // PKCS#11 text fields have a fixed width and are padded with blanks, so trailing white space is
  // always cut; a 32-byte label holding "Token 1" and 25 blanks becomes "Token 1".
  std::u32string cps = utf::utf8_to_code_points(
      std::string(reinterpret_cast<const char*>(p), n));
  std::size_t end = cps.size();
  while (end > 0 && is_white_space(cps[end - 1])) --end;
  std::size_t begin = 0;
  if (both)
    while (begin < end && is_white_space(cps[begin])) ++begin;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) utf::append_utf8(out, cps[i]);
  return out;
}

// The DigestInfo of SHA-256 (RFC 8017, section 9.2) before the digest.
constexpr std::uint8_t kSha256DigestInfo[] = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

// The loaded library and the entry points this program calls.
class Module {
 public:
  // Set only once every entry point is bound; non-null makes the destructor close the library.
  void* library = nullptr;
  // Non-null in the destructor means C_Initialize succeeded and finalisation is due.
  CK_C_Finalize C_Finalize = nullptr;
  CK_C_GetSlotList C_GetSlotList = nullptr;
  CK_C_GetSlotInfo C_GetSlotInfo = nullptr;
  CK_C_GetTokenInfo C_GetTokenInfo = nullptr;
  CK_C_OpenSession C_OpenSession = nullptr;
  CK_C_CloseSession C_CloseSession = nullptr;
  CK_C_Login C_Login = nullptr;
  CK_C_Logout C_Logout = nullptr;
  CK_C_FindObjectsInit C_FindObjectsInit = nullptr;
  CK_C_FindObjects C_FindObjects = nullptr;
  CK_C_FindObjectsFinal C_FindObjectsFinal = nullptr;
  CK_C_GetAttributeValue C_GetAttributeValue = nullptr;
  CK_C_SignInit C_SignInit = nullptr;
  CK_C_Sign C_Sign = nullptr;

  ~Module() {
    // C_Finalize runs before dlclose, since the function lives in the library being closed.
    if (C_Finalize) C_Finalize(nullptr);
    if (library) dlclose(library);
  }
};

// A read-only session, logged in as the user; logged out and closed when it
// goes.
class Session {
 public:
  Session(const Module& m, std::uint64_t slot_id, const std::string& pin)
      : m_(m) {
    // Opened without CKF_RW_SESSION, hence read-only.
    CK_RV rv = m_.C_OpenSession(static_cast<CK_SLOT_ID>(slot_id),
                                CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
    if (rv != CKR_OK) fail("C_OpenSession fehlgeschlagen: " + rv_text(rv));
    rv = m_.C_Login(
        handle_, CKU_USER,
        reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
        static_cast<CK_ULONG>(pin.size()));
    // The destructor does not run when the constructor throws, so the session is closed here
    // before failing.
    if (rv != CKR_OK) {
      m_.C_CloseSession(handle_);
      fail(login_failure(rv, slot_id));
    }
  }
  // A copy would log out and close the same handle twice.
  Session(const Session&) = delete;

  // The text of a refused login: a locked PIN, and a wrong PIN the token
  // counts down towards locking, each say so; the token's flags tell after
  // a wrong PIN how many tries are left.
  std::string login_failure(CK_RV rv, std::uint64_t slot_id) const {
    // If the token info cannot be read the flags count as zero and only rv decides. The locked
    // case is tested first, and the final-try flag before the count-low flag, so the more urgent
    // message wins when several apply.
    CK_TOKEN_INFO info{};
    const bool known =
        m_.C_GetTokenInfo(static_cast<CK_SLOT_ID>(slot_id), &info) == CKR_OK;
    const CK_FLAGS flags = known ? info.flags : 0;
    if (rv == CKR_PIN_LOCKED || (flags & CKF_USER_PIN_LOCKED))
      return "C_Login fehlgeschlagen: Die PIN ist gesperrt (zu viele "
             "Fehlversuche). Bitte den Token mit der PUK oder dem Werkzeug "
             "des Herstellers entsperren: " +
             rv_text(rv);
    if (rv == CKR_PIN_INCORRECT && (flags & CKF_USER_PIN_FINAL_TRY))
      return "C_Login fehlgeschlagen: Falsche PIN. Nur noch ein Versuch, "
             "dann wird die PIN gesperrt: " +
             rv_text(rv);
    if (rv == CKR_PIN_INCORRECT && (flags & CKF_USER_PIN_COUNT_LOW))
      return "C_Login fehlgeschlagen: Falsche PIN. Nur noch wenige Versuche, "
             "bevor die PIN gesperrt wird: " +
             rv_text(rv);
    return "C_Login fehlgeschlagen (falsche PIN?): " + rv_text(rv);
  }
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Results are ignored, since a destructor has no way to report them.
    m_.C_Logout(handle_);
    m_.C_CloseSession(handle_);
  }

  const Module& module() const { return m_; }
  CK_SESSION_HANDLE handle() const { return handle_; }

  struct Found {
    CK_RV rv = CKR_OK;  // of C_FindObjects
    std::vector<CK_OBJECT_HANDLE> handles;
  };
  // Up to `max` objects matching the template; C_FindObjectsFinal follows
  // at once. A failing C_FindObjectsInit ends with `init_error` and the
  // return value.
  Found find(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ULONG max,
             const char* init_error) {
    CK_RV rv = m_.C_FindObjectsInit(handle_, tmpl, count);
    if (rv != CKR_OK) fail(init_error + rv_text(rv));
    Found out;
    // Sized to max first so C_FindObjects can write into the buffer.
    out.handles.resize(max);
    CK_ULONG n = 0;
    out.rv = m_.C_FindObjects(handle_, out.handles.data(), max, &n);
    // The search is finished whatever C_FindObjects returned, so no find operation stays active on
    // the session.
    m_.C_FindObjectsFinal(handle_);
    // On failure no handles are kept; n is capped at max in case the module reports more than the
    // buffer holds.
    out.handles.resize(out.rv == CKR_OK ? std::min(n, max) : 0);
    return out;
  }

 private:
  const Module& m_;
  CK_SESSION_HANDLE handle_ = 0;
};

const char* TokenKey::mechanism_name() const {
  return kind_ == KeyKind::Ec ? "SHA256withECDSA" : "SHA256withRSA";
}

// CKM_RSA_PKCS signs its input as given, so for RSA the DigestInfo prefix and the 32-byte digest
// are joined here (19 + 32 = 51 bytes); CKM_ECDSA takes the bare digest.
Bytes TokenKey::sign_digest(const std::array<std::uint8_t, 32>& digest) {
  const Module& m = session_.module();
  Bytes input;
  CK_MECHANISM mechanism{};
  if (kind_ == KeyKind::Ec) {
    mechanism.mechanism = CKM_ECDSA;
    input.assign(digest.begin(), digest.end());
  } else {
    mechanism.mechanism = CKM_RSA_PKCS;
    input.assign(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo));
    input.insert(input.end(), digest.begin(), digest.end());
  }
  CK_RV rv = m.C_SignInit(session_.handle(), &mechanism, key_);
  if (rv != CKR_OK) fail("C_SignInit fehlgeschlagen: " + rv_text(rv));
  // The first C_Sign, with no output buffer, only asks for the signature length; the second signs
  // into a buffer of that size.
  CK_ULONG length = 0;
  rv = m.C_Sign(session_.handle(), input.data(),
                static_cast<CK_ULONG>(input.size()), nullptr, &length);
  if (rv != CKR_OK) fail("C_Sign (Größe) fehlgeschlagen: " + rv_text(rv));
  Bytes signature(length, 0);
  CK_ULONG written = length;
  rv =
      m.C_Sign(session_.handle(), input.data(),
               static_cast<CK_ULONG>(input.size()), signature.data(), &written);
  if (rv != CKR_OK) fail("C_Sign fehlgeschlagen: " + rv_text(rv));
  // Keeps the bytes actually written, never more than the buffer.
  signature.resize(std::min<CK_ULONG>(written, length));
  // PKCS#11 returns an ECDSA signature as raw r and s; the conversion gives the DER form.
  if (kind_ == KeyKind::Ec) return crypto::ecdsa_raw_to_der(signature);
  return signature;
}

Pkcs11Context::Pkcs11Context(std::unique_ptr<Module> module)
    : module_(std::move(module)) {}
Pkcs11Context::Pkcs11Context(Pkcs11Context&&) noexcept = default;
// Defined here, where Module is a complete type, because destroying the unique_ptr needs it.
Pkcs11Context::~Pkcs11Context() = default;

Pkcs11Context Pkcs11Context::open(const std::string& path) {
  struct stat st {};
  // c_str would cut a path at an embedded NUL, so such a path is refused; stat gives a missing
  // file its own message before dlopen runs.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    fail("PKCS#11-Bibliothek nicht gefunden: " + path);
  // Clears any earlier message so loader_error reports only this dlopen.
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library)
    fail("PKCS#11-Bibliothek konnte nicht geladen werden: " +
         loader_error("dlopen failed, but system did not report the error"));
  // Closes the library on every failure path until the Module takes it over.
  struct Unload {
    void* lib;
    ~Unload() {
      if (lib) dlclose(lib);
    }
  } unload{library};

  auto resolve = [library](const char* name) {
    // A null from dlsym is reported together with the message, so an earlier one is cleared first.
    dlerror();
    return dlsym(library, name);
  };
  constexpr const char* kNoReport =
      "dlsym failed, but system did not report the error";
  void* init = resolve("C_Initialize");
  if (!init) fail("C_Initialize nicht gefunden: " + loader_error(kNoReport));
  // From here on the library is initialised, so C_Finalize becomes due.
  const CK_RV rv = reinterpret_cast<CK_C_Initialize>(init)(nullptr);
  if (rv != CKR_OK) fail("C_Initialize fehlgeschlagen: " + rv_text(rv));

  auto m = std::make_unique<Module>();
  auto bind = [&](auto& slot, const char* name) {
    void* f = resolve(name);
    if (!f)
      fail(std::string("PKCS#11-Funktion ") + name +
           " nicht gefunden: " + loader_error(kNoReport));
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
  };
  // Until every entry point is there, a failure unloads without
  // finalising (m->C_Finalize is set first but m->library only at the end).
  try {
    bind(m->C_Finalize, "C_Finalize");
    bind(m->C_GetSlotList, "C_GetSlotList");
    bind(m->C_GetSlotInfo, "C_GetSlotInfo");
    bind(m->C_GetTokenInfo, "C_GetTokenInfo");
    bind(m->C_OpenSession, "C_OpenSession");
    bind(m->C_CloseSession, "C_CloseSession");
    bind(m->C_Login, "C_Login");
    bind(m->C_Logout, "C_Logout");
    bind(m->C_FindObjectsInit, "C_FindObjectsInit");
    bind(m->C_FindObjects, "C_FindObjects");
    bind(m->C_FindObjectsFinal, "C_FindObjectsFinal");
    bind(m->C_GetAttributeValue, "C_GetAttributeValue");
    bind(m->C_SignInit, "C_SignInit");
    bind(m->C_Sign, "C_Sign");
  } catch (...) {
    // m is destroyed during unwinding, so its C_Finalize is cleared before rethrowing.
    m->C_Finalize = nullptr;
    throw;
  }
  // Ownership passes from the guard to the Module, so the library is closed exactly once.
  m->library = library;
  unload.lib = nullptr;
  return Pkcs11Context(std::move(m));
}

std::vector<Pkcs11Token> Pkcs11Context::list_tokens() const {
  const Module& m = *module_;
  CK_ULONG count = 0;
  // CK_TRUE lists only slots with a token present; this first call asks only for the count.
  CK_RV rv = m.C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK)
    fail("C_GetSlotList (Anzahl) fehlgeschlagen: " + rv_text(rv));
  std::vector<Pkcs11Token> out;
  // No tokens means no second call with an empty buffer.
  if (count == 0) return out;
  std::vector<CK_SLOT_ID> slots(count);
  rv = m.C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) fail("C_GetSlotList fehlgeschlagen: " + rv_text(rv));
  // The second call may report fewer slots than the first; the list is cut to that count.
  slots.resize(std::min<std::size_t>(slots.size(), count));
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    // A slot whose token info cannot be read is skipped rather than failing the whole list.
    if (m.C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    out.push_back(
        {static_cast<std::uint64_t>(slot),
         clean_text(info.label, sizeof info.label, false),
         clean_text(info.manufacturerID, sizeof info.manufacturerID, false),
         clean_text(info.model, sizeof info.model, false),
         clean_text(info.serialNumber, sizeof info.serialNumber, false)});
  }
  return out;
}

std::vector<Pkcs11Certificate> Pkcs11Context::list_certificates(
    std::uint64_t slot_id, const std::string& pin) const {
  const Module& m = *module_;
  Session session(m, slot_id, pin);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  // One C_FindObjects call with a limit of 64, so at most 64 certificates are listed.
  const auto found =
      session.find(tmpl, 2, 64, "C_FindObjectsInit fehlgeschlagen: ");
  if (found.rv != CKR_OK)
    fail("C_FindObjects fehlgeschlagen: " + rv_text(found.rv));
  std::vector<Pkcs11Certificate> out;
  for (CK_OBJECT_HANDLE h : found.handles) {
    // The first read only fills the lengths; the buffers sized from them are filled by the second.
    // An object whose attributes cannot be read is skipped.
    CK_ATTRIBUTE attrs[] = {
        {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    if (m.C_GetAttributeValue(session.handle(), h, attrs, 3) != CKR_OK)
      continue;
    std::array<Bytes, 3> values;
    for (int i = 0; i < 3; ++i) {
      values[i].assign(attrs[i].ulValueLen, 0);
      attrs[i].pValue = values[i].data();
    }
    if (m.C_GetAttributeValue(session.handle(), h, attrs, 3) != CKR_OK)
      continue;
    Pkcs11Certificate c;
    c.label = clean_text(values[0].data(), values[0].size(), true);
    c.id_hex = hex::of(values[1]);
    // The name of the certificate's owner: its subject, not its issuer.
    c.subject_cn = subject_common_name(values[2]);
    out.push_back(std::move(c));
  }
  return out;
}

void Pkcs11Context::with_key(std::uint64_t slot_id, const std::string& pin,
                             const std::string& cert_id_hex,
                             const std::function<void(TokenKey&)>& use) const {
  const Module& m = *module_;
  // The session lives until with_key returns, so the TokenKey and its key handle are usable only
  // inside use.
  Session session(m, slot_id, pin);
  Bytes id = decode_hex(cert_id_hex);

  CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
  CK_ATTRIBUTE cert_tmpl[] = {
      {CKA_CLASS, &cert_class, sizeof cert_class},
      {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
  const auto certs =
      session.find(cert_tmpl, 2, 1, "Zertifikat-Suche fehlgeschlagen: ")
          .handles;
  if (certs.empty())
    fail("Kein Zertifikat mit ID " + cert_id_hex + " gefunden");

  // Two reads again: first the length, then the value into a buffer of that size.
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  if (m.C_GetAttributeValue(session.handle(), certs[0], &value, 1) != CKR_OK)
    fail("Zertifikatswert konnte nicht gelesen werden");
  Bytes certificate(value.ulValueLen, 0);
  value.pValue = certificate.data();
  if (m.C_GetAttributeValue(session.handle(), certs[0], &value, 1) != CKR_OK)
    fail("Zertifikatswert konnte nicht gelesen werden");
  certificate.resize(
      std::min<std::size_t>(certificate.size(), value.ulValueLen));

  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE key_tmpl[] = {
      {CKA_CLASS, &key_class, sizeof key_class},
      {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
  const auto keys =
      session.find(key_tmpl, 2, 1, "Schlüssel-Suche fehlgeschlagen: ").handles;
  if (keys.empty())
    fail("Kein privater Schlüssel mit ID " + cert_id_hex +
         " auf dem Token gefunden");

  CK_KEY_TYPE key_type = 0;
  CK_ATTRIBUTE type_attr{CKA_KEY_TYPE, &key_type, sizeof key_type};
  // EC only when CKA_KEY_TYPE reads as CKK_EC; an unreadable key type counts as RSA.
  const KeyKind kind = m.C_GetAttributeValue(session.handle(), keys[0],
                                             &type_attr, 1) == CKR_OK &&
                               key_type == CKK_EC
                           ? KeyKind::Ec
                           : KeyKind::Rsa;
  TokenKey key(session, keys[0], std::move(certificate), kind);
  use(key);
}

TokenSignature Pkcs11Context::sign_data(std::uint64_t slot_id,
                                        const std::string& pin,
                                        const std::string& cert_id_hex,
                                        View data) const {
  TokenSignature out;
  with_key(slot_id, pin, cert_id_hex, [&](TokenKey& key) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    // The data is hashed here; only the 32-byte digest goes to the token.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(),
                   nullptr) != 1)
      fail("SHA-256 konnte nicht berechnet werden");
    out.signature = key.sign_digest(digest);
    out.certificate = key.certificate();
    out.mechanism = key.mechanism_name();
  });
  return out;
}

// ---- module discovery ----

namespace {

std::string trim_ascii(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // All-blank input yields an empty string.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The "module:" value of a p11-kit registration, or empty.
std::string registered_module(const std::filesystem::path& file) {
  // Skips blank lines, '#' comments and lines without a colon; the first "module" key wins, so
  // "module: opensc-pkcs11.so" yields "opensc-pkcs11.so". An unreadable file yields empty.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim_ascii(line);
    if (t.empty() || t[0] == '#') continue;
    const auto colon = t.find(':');
    if (colon == std::string::npos) continue;
    if (trim_ascii(t.substr(0, colon)) == "module")
      return trim_ascii(t.substr(colon + 1));
  }
  return {};
}

bool is_proxy(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  // Matches any file name starting with p11-kit-proxy, such as p11-kit-proxy.so.
  return name.rfind("p11-kit-proxy", 0) == 0;
}

std::string multiarch_lib() {
#if defined(__x86_64__)
  return "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
  return "/usr/lib/aarch64-linux-gnu";
#elif defined(__i386__)
  return "/usr/lib/i386-linux-gnu";
#else
  return "/usr/lib";
#endif
}

}  // namespace

ModuleSearch default_module_search(
    const std::optional<std::string>& home,
    const std::optional<std::string>& config_home) {
  const std::string lib = multiarch_lib();
  ModuleSearch s;
  s.known_files = {
      // OpenSC
      lib + "/opensc-pkcs11.so",
      lib + "/pkcs11/opensc-pkcs11.so",
      "/usr/lib64/opensc-pkcs11.so",
      "/usr/lib/opensc-pkcs11.so",
      "/usr/local/lib/opensc-pkcs11.so",
      // YubiKey (yubico-piv-tool)
      lib + "/libykcs11.so",
      lib + "/libykcs11.so.2",
      "/usr/lib64/libykcs11.so",
      "/usr/local/lib/libykcs11.so",
      // SoftHSM
      lib + "/softhsm/libsofthsm2.so",
      "/usr/lib64/softhsm/libsofthsm2.so",
      "/usr/lib/softhsm/libsofthsm2.so",
      "/usr/local/lib/softhsm/libsofthsm2.so",
  };
  s.registration_dirs = {"/etc/pkcs11/modules", "/usr/share/p11-kit/modules"};
  // The config home is used only when it is an absolute path, otherwise .config under the home
  // directory; with neither, only the system directories are searched.
  if (config_home && !config_home->empty() && (*config_home)[0] == '/')
    s.registration_dirs.push_back(*config_home + "/pkcs11/modules");
  else if (home && !home->empty())
    s.registration_dirs.push_back(*home + "/.config/pkcs11/modules");
  // Relative module names in registrations are resolved against this directory.
  s.module_dir = lib + "/pkcs11";
  return s;
}

std::vector<std::string> discover_pkcs11_libraries(const ModuleSearch& search) {
  // Known files come first, then each directory's registrations in sorted file-name order; an
  // unreadable directory is skipped through its error code.
  std::vector<std::string> candidates = search.known_files;
  for (const std::string& dir : search.registration_dirs) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".module") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::string module = registered_module(f);
      if (module.empty()) continue;
      if (module[0] != '/') module = search.module_dir + "/" + module;
      candidates.push_back(module);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& path : candidates) {
    // A proxy is dropped both by its given name and, below, by the target a link resolves to.
    // Duplicates are found by canonical path, keeping the first spelling seen; if canonical fails,
    // the path itself is the key.
    if (path.find('\0') != std::string::npos || is_proxy(path)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    std::error_code ec;
    const std::string real = std::filesystem::canonical(path, ec).string();
    if (is_proxy(real)) continue;
    if (!seen.insert(ec ? path : real).second) continue;
    out.push_back(path);
  }
  return out;
}

Bytes decode_hex(const std::string& text) {
  // Each byte needs two digits, so odd lengths are refused.
  if (text.size() % 2 != 0) fail("Ungültiger Hex-String (ungerade Länge)");
  Bytes out;
  out.reserve(text.size() / 2);
  // Pairs are read from even offsets: "1201" gives {0x12, 0x01} and "+5" gives {0x05}; the
  // position in the error is the pair's first index.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex::digit(text[i]);
    const int lo = hex::digit(text[i + 1]);
    if (lo >= 0 && hi >= 0) {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    } else if (text[i] == '+' && lo >= 0) {
      // A leading sign is accepted, as a number parser would.
      out.push_back(static_cast<std::uint8_t>(lo));
    } else {
      fail("Ungültiges Hex-Zeichen an Position " + std::to_string(i));
    }
  }
  return out;
}

}  // namespace folvane::sign::pkcs11
