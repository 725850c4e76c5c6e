/*
 * Loads the PDFium shared library with dlopen and resolves each entry point listed in
 * functions.inc into the Binding's Api table. It also turns FPDF_GetLastError codes into German
 * text for the user, while the log gets PDFium's name for the code. open either returns a fully
 * bound Binding or releases everything it took and reports why.
 */
#include "engine/pdfium/binding.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "folvane/base/log.h"

namespace folvane::pdfium {

Binding* Binding::open(const std::string& file, std::string& error) {
  // A path with an embedded NUL would be cut short by c_str(), so dlopen would open a different
  // file than the one named.
  if (file.find('\0') != std::string::npos) {
    error = "Pfad enthält ein NUL-Zeichen: " + file;
    return nullptr;
  }
  // Clears any earlier loader error, so the dlerror after a failed dlopen reports this call's
  // message.
  dlerror();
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
// Expands once per entry in functions.inc. The first export that does not resolve unloads the
// library and frees the binding.
#define PDFIUM_FN(ret, name, params)                                \
  api.name = reinterpret_cast<ret(*) params>(dlsym(handle, #name)); \
  if (!api.name) {                                                  \
    error = std::string("Funktion ") + #name + " fehlt in " + file; \
    dlclose(handle);                                                \
    delete binding;                                                 \
    return nullptr;                                                 \
  }
#include "engine/pdfium/functions.inc"
#undef PDFIUM_FN
  return binding;
}

namespace {
constexpr const char* kLogTarget = "folvane_core::renderer::pdfium";
}  // namespace

std::string error_description(unsigned long code) {
  // The user reads the German description; PDFium's own name of the code is
  // for the log, where a developer looks for it.
  const char* text = nullptr;
  const char* name = nullptr;
  switch (code) {
    case kErrSuccess:
      text = "PDFium meldet keinen Fehler";
      name = "FPDF_ERR_SUCCESS";
      break;
    case kErrUnknown:
      text = "Unbekannter PDFium-Fehler";
      name = "FPDF_ERR_UNKNOWN";
      break;
    case kErrFile:
      text = "Datei nicht lesbar";
      name = "FPDF_ERR_FILE";
      break;
    case kErrFormat:
      text = "Dateiformat beschädigt";
      name = "FPDF_ERR_FORMAT";
      break;
    case kErrPassword:
      text = "Passwort erforderlich";
      name = "FPDF_ERR_PASSWORD";
      break;
    case kErrSecurity:
      text = "Nicht unterstützte Sicherheit";
      name = "FPDF_ERR_SECURITY";
      break;
    case kErrPage:
      text = "Seite nicht gefunden oder fehlerhaft";
      name = "FPDF_ERR_PAGE";
      break;
    // Codes outside the seven known ones are logged as a raw number, since they have no name.
    default:
      log::warn(kLogTarget, "PDFium-Fehlercode " + std::to_string(code));
      return "Unbekannter PDFium-Fehler";
  }
  log::warn(kLogTarget, std::string("PDFium-Fehler ") + name + ": " + text);
  return text;
}

}  // namespace folvane::pdfium
