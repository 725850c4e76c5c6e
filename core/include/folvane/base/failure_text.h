// Failures that other libraries report in English (qpdf, OpenSSL, the JSON
// reader, the image codecs, the standard library) told in German, the way every
// reply and message of the program reads. The library's own text is technical
// detail: it goes to the log (target "folvane_core::failure"), never to the
// user.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace folvane {

// The library a failure text comes from: what is said when no known
// failure of it matches.
enum class FailureSource { Pdf, Crypto, Json, Image, System };

// The German text of a failure `source` described in `text`.
std::string translated_failure(FailureSource source, std::string_view text);

// The German text of a caught exception. Ours (FolvaneError, and the German
// texts the engine throws itself) stay as they are; qpdf's, the JSON
// reader's, the system's and an exhausted memory's are told in German.
std::string failure_text(const std::exception& e);

}  // namespace folvane
