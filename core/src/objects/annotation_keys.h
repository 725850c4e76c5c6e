// The entries every annotation dictionary has, read on qpdf's object model.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>
#include <string>

namespace folvane {

// The annotation's /Subtype as qpdf names it ("/Highlight"); "" when it is
// missing or not a name.
std::string subtype_of(QPDFObjectHandle annot);

}  // namespace folvane
