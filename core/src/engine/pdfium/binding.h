// The bound PDFium library: the loader's handle and every entry point the
// engine uses, resolved by name. Loaded once per process and kept until exit.
// The binding only binds and calls nothing above it; the engine puts its
// checked versions in place of some entry points before it first uses the
// library (engine/guarded_api.h).
#pragma once

#include <mutex>
#include <string>

#include "engine/pdfium/types.h"

namespace folvane::pdfium {

struct Api {
#define PDFIUM_FN(ret, name, params) ret(*name) params = nullptr;
#include "engine/pdfium/functions.inc"
#undef PDFIUM_FN
};

class Binding {
 public:
  // Opens the library file and binds every export; on failure returns null
  // and sets `error` to a description (the loader's message, or the missing
  // export). Nothing stays loaded after a failure.
  static Binding* open(const std::string& file, std::string& error);

  const Api& api() const { return api_; }
  // The entry points to replace, for the engine's one step between binding
  // and first use; nothing changes them once the library is in use.
  Api& mutable_api() { return api_; }
  const std::string& file() const { return file_; }
  // Serialises all use of this library (PDFium is not thread-safe).
  std::mutex& mutex() const { return mutex_; }

 private:
  Binding() = default;
  void* handle_ = nullptr;
  std::string file_;
  Api api_;
  mutable std::mutex mutex_;
};

// A short German description of an FPDF_GetLastError code naming its kind.
std::string error_description(unsigned long code);

// Why the last call failed, as error_description names it; for the messages
// of every operation that reports a refused PDFium call.
inline std::string last_error(const Api& api) {
  return error_description(api.FPDF_GetLastError());
}

}  // namespace folvane::pdfium
