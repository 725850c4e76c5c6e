// The objects a look at one page reads, found from their stored text
// (stored_objects.h) without qpdf's object model: everything the page's
// walk (stream_walk.h, WalkScope::Page) reaches, its ancestors in the page
// tree with their resources (which the page may inherit), and of the
// catalog what the look reads besides: the form's resources and the
// document's optional content. Handed to qpdf as a partial reading
// (partial_read.h), they are all the page's check needs; anything else
// reads as null, as the walk never enters it.
//
// A reference names an object by its number alone, as PDFium follows it:
// what the references name is kept apart from what is stored, so that the
// partial reading can hand out the object PDFium reads under whichever
// generation a reference gives. Where readers part ways on the file, every
// definition of each number reached is walked (StoredObjects::
// every_definition), so that a check sees whatever any of them may show.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <qpdf/QPDFObjGen.hh>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "objects/stored_objects.h"

namespace folvane::page_reach {

// What a look reads, by object number.
struct Object {
  // Where its definitions stand, the one the cross-reference data names
  // first (alone unless every definition is read).
  std::vector<StoredObjects::Place> places;
  // The generations references (and the look's starting points) name it
  // by.
  std::set<int> generations;
  // The generation the definition the data names is written under, which
  // may differ from the one its entry names (readers that go by number
  // take it all the same).
  std::optional<int> written;
};
using Reached = std::map<int, Object>;

// What a page's walk reads of a page-tree node above it: where it is
// stored, and what each of its definitions gives the page (its resources'
// text, its parent).
struct AncestorNode {
  std::vector<StoredObjects::Place> places;
  std::optional<int> written;
  std::vector<std::string> resources;
  std::vector<QPDFObjGen> parents;
};
// The nodes read by the walks of one file's pages, kept by the reader of
// the file from one walk to the next: the root of a flat tree lists every
// page as its kid, and reading it again for each page costs as much as the
// pages themselves. Kept only where each number has the one definition the
// data names.
using Ancestors = std::map<int, AncestorNode>;
// How many page-tree nodes walks in this process read for their pages,
// kept or not (for tests).
std::uint64_t ancestor_reads();

// The objects for the pages `pages` of the file `objects` reads, whose
// catalog is `catalog`; every definition of each number with
// `every_definition`. Throws StoredUnreadable (stored_pages.h) where the
// stored text cannot tell: an object whose text is not well-formed or
// whose object stream cannot be decoded (the one the data names; others of
// its definitions that cannot be read are no objects any reader takes).
//
// `known`, when given, names objects a check judged before with all they
// reach: the page's walk neither enters nor reads them (the check does not
// enter them either), but lists each where the data names it, for the
// values the check reads through them. The page's content streams are
// listed whatever it says: their decoded sizes count together for each
// page. `ancestors`, when given, keeps what is read of the page tree above
// the pages for the next walk on the same `objects`.
Reached objects_of(StoredObjects& objects, std::span<const QPDFObjGen> pages,
                   QPDFObjGen catalog,
                   const std::function<bool(QPDFObjGen)>& known = {},
                   bool every_definition = false,
                   Ancestors* ancestors = nullptr);

// The catalog the trailer names; throws StoredUnreadable without one.
QPDFObjGen catalog(StoredObjects& objects, std::string_view trailer);

}  // namespace folvane::page_reach
