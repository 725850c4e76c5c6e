// The objects a look at one page reads, found from their stored text
// (stored_objects.h) without qpdf's object model: everything the page's
// walk (stream_walk.h, WalkScope::Page) reaches, its ancestors in the page
// tree with their resources (which the page may inherit), and of the
// catalog what the look reads besides: the form's resources and the
// document's optional content. Handed to qpdf as a partial reading
// (partial_read.h), they are all the page's check needs; anything else
// reads as null, as the walk never enters it.
#pragma once

#include <functional>
#include <qpdf/QPDFObjGen.hh>
#include <string_view>
#include <vector>

#include "objects/stored_objects.h"

namespace folvane::page_reach {

// The objects for page `page` of the file `objects` reads, whose trailer
// dictionary is `trailer`; the catalog among them. Throws StoredUnreadable
// (stored_pages.h) where the stored text cannot tell: an object whose text
// is not well-formed or whose object stream cannot be decoded, or a
// reference naming a generation other than the one listed (qpdf would read
// it as null where PDFium reads the object).
//
// `known`, when given, names objects a check judged before with all they
// reach: the page's walk neither lists nor enters them (the check does not
// enter them either). The page's content streams are listed whatever it
// says: their decoded sizes count together for each page.
std::vector<QPDFObjGen> objects_of(
    StoredObjects& objects, std::string_view trailer, QPDFObjGen page,
    const std::function<bool(QPDFObjGen)>& known = {});

// The catalog the trailer names; throws StoredUnreadable without one.
QPDFObjGen catalog(StoredObjects& objects, std::string_view trailer);

}  // namespace folvane::page_reach
