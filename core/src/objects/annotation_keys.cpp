/*
 * Reads an annotation's /Subtype name, yielding an empty string otherwise.
 */
#include "objects/annotation_keys.h"

namespace folvane {

std::string subtype_of(QPDFObjectHandle annot) {
  QPDFObjectHandle s = annot.getKey("/Subtype");
  return s.isName() ? s.getName() : std::string();
}

}  // namespace folvane
