// Helpers shared by the page-object operations (reading, editing, moving),
// and the free functions other engine areas use with them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/image_codec.h"
#include "engine/geometry.h"
#include "engine/pdfium/handles.h"
#include "folvane/engine/engine.h"

namespace folvane {

// Refuses an edit whose result lost every text object of the page: Edit
// "Bearbeitung abgebrochen: ..." naming the count before. Passes when the
// page had at most `tolerated` text objects, or when the bytes before cannot
// be read. Takes the engine lock for each of its two reads, so the caller
// must not hold it.
void ensure_text_survives(const PdfEngine& engine, ByteView before,
                          ByteView after, std::size_t page_index,
                          std::size_t tolerated);

// The image objects of a live page (every kind of image PDFium lists).
std::size_t live_image_count(const pdfium::Api& api, FPDF_PAGE page);

// Copies RGBA pixels into a BGRA bitmap of the same size, row by row at the
// bitmap's stride; nothing when the bitmap has no buffer.
void fill_bitmap(const pdfium::Api& api, FPDF_BITMAP bmp,
                 const image::Rgba& pic);

// Refuses an edit whose written page holds fewer image objects than the page
// it was written from (`expected`): PDFium drops inline images when it
// writes a page's content anew. Takes the engine lock; nothing to do when
// `expected` is 0.
void ensure_images_kept(const PdfEngine& engine, ByteView after,
                        std::size_t page_index, std::size_t expected);

// Where object `object_index` stands and the view offset (dx, dy) in user
// space. An index past the page's objects gives a location that is not an
// image with centre (0, 0); the caller finds out about the missing object.
ObjectLocation locate_page_object(const PdfEngine& engine, ByteView doc,
                                  std::size_t page_index,
                                  std::size_t object_index, double dx,
                                  double dy);

// Groups text objects into lines and blocks (pure, no PDFium).
std::vector<TextBlock> group_text_objects_into_blocks(
    const std::vector<TextObject>& objects);

// Applies the identity transformation to every object of the page, so that
// the next content generation writes the whole page content anew.
void mark_page_objects_dirty(const pdfium::Api& api, FPDF_PAGE page);

// A movement in view coordinates as a movement in user space.
void view_offset_to_user(int rotation, double dx, double dy, double& ux,
                         double& uy);

// Refuses a move of the box (l, b, r, t) by (ux, uy) in user space whose
// result is not finite or lies far outside the page (more than the page's
// own size beyond its box, where nobody could see or reach it again):
// Edit "Verschieben abgelehnt: ...".
void check_move_target(const PageGeometry& page, double l, double b, double r,
                       double t, double ux, double uy);

namespace objects_detail {

using pdfium::open_text_page;
using pdfium::TextPage;

// The text of a text object (empty when it has none or cannot be read).
std::string text_object_text(const pdfium::Api& api, FPDF_PAGEOBJECT obj,
                             FPDF_TEXTPAGE text_page);

// The object at `index`, or null when the index is not below the count or
// PDFium yields none.
FPDF_PAGEOBJECT object_at(const pdfium::Api& api, FPDF_PAGE page,
                          std::size_t index);

// Edit "Objekt {index} nicht gefunden".
FolvaneError object_not_found(std::size_t index);

// Edit "Objekt {index} konnte nicht entfernt werden".
FolvaneError not_removed(std::size_t index);

// The removal of an object through PDFium, which writes the whole page
// content anew: for objects the content itself cannot be edited for
// (paths, shadings, forms).
Bytes delete_object_through_pdfium(const PdfEngine& engine, ByteView doc,
                                   std::size_t page_index,
                                   std::size_t object_index);

}  // namespace objects_detail

}  // namespace folvane
