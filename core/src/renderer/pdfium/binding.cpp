/*
 * Loads the PDFium shared library at run time and resolves each function listed in functions.inc
 * into an Api table of function pointers. It also turns PDFium's error codes into readable
 * descriptions. open returns a new Binding that owns the library handle; on any failure it returns
 * nullptr and puts the reason in `error`.
 */
#include "renderer/pdfium/binding.h"

#include <dlfcn.h>

#include <cstring>

namespace folvane::pdfium {

Binding* Binding::open(const std::string& file, std::string& error) {
  // A NUL would cut the path short once it is passed as a C string.
  if (file.find('\0') != std::string::npos) {
    error = "Pfad enthält ein NUL-Zeichen: " + file;
    return nullptr;
  }
  // Clears any stale message so the dlerror after a failed dlopen belongs to this call.
  dlerror();
  // RTLD_LOCAL keeps PDFium's symbols out of the global namespace; RTLD_LAZY binds functions on
  // their first call.
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* msg = dlerror();
    error = msg ? msg : ("dlopen fehlgeschlagen: " + file);
    return nullptr;
  }
  auto* binding = new Binding();
  binding->handle_ = handle;
  binding->file_ = file;
  Api& api = binding->api_;
// Expands once per entry of the list. The first missing symbol unloads the library, frees the
// binding and returns nullptr.
#define PDFIUM_FN(ret, name, params)                                   \
  api.name = reinterpret_cast<ret(*) params>(dlsym(handle, #name));    \
  if (!api.name) {                                                     \
    error = std::string("Funktion ") + #name + " fehlt in " + file;    \
    dlclose(handle);                                                   \
    delete binding;                                                    \
    return nullptr;                                                    \
  }
#include "renderer/pdfium/functions.inc"
#undef PDFIUM_FN
  return binding;
}

std::string error_description(unsigned long code) {
  switch (code) {
    case kErrSuccess: return "PDFium meldet keinen Fehler (FPDF_ERR_SUCCESS)";
    case kErrUnknown: return "Unbekannter PDFium-Fehler (FPDF_ERR_UNKNOWN)";
    case kErrFile: return "Datei nicht lesbar (FPDF_ERR_FILE)";
    case kErrFormat: return "Dateiformat beschädigt (FPDF_ERR_FORMAT)";
    case kErrPassword: return "Passwort erforderlich (FPDF_ERR_PASSWORD)";
    case kErrSecurity: return "Nicht unterstützte Sicherheit (FPDF_ERR_SECURITY)";
    case kErrPage: return "Seite nicht gefunden oder fehlerhaft (FPDF_ERR_PAGE)";
    // Codes outside the known set keep their number in the text.
    default:
      return "Unbekannter PDFium-Fehlercode " + std::to_string(code);
  }
}

}  // namespace folvane::pdfium
