// libFuzzer target: any byte string as a document, through the code of our
// own that parses or writes documents on qpdf's object model: the check a
// page passes before PDFium loads it, the reading of the cross-reference
// sections that signature validation follows, page-tree edits and page copies,
// the incremental writer, the whole write that copies stored objects,
// protection and decryption, form fields, PDF/A, and redaction's content
// rewrite. Every one must end in a result or an
// exception, never in a crash, an overread, a hang or a huge allocation.
//
// The decode bounds are lowered for the run: every stream a document holds
// may be decoded up to its bound several times over, and at the program's
// bounds (hundreds of mebibytes) a few kilobytes of Flate would make each
// input take seconds. The code paths are the same at any bound.
#include <cstdint>
#include <cstdlib>
#include <qpdf/QPDF.hh>
#include <span>
#include <string>
#include <vector>

#include "base/qpdf_memory.h"
#include "engine/document_guard.h"
#include "engine/page_guard.h"
#include "folvane/objects/forms.h"
#include "folvane/objects/pdfa.h"
#include "folvane/objects/protect.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/content_stream.h"
#include "objects/copy_write.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"
#include "objects/page_copy.h"
#include "objects/page_occurrences.h"
#include "objects/qpdf_tidy.h"
#include "objects/stream_walk.h"
#include "objects/xref_table.h"

// The object-model code is compiled by GCC (qpdf's headers do not build
// under this Clang in C++20), whose comparison tracing also reports
// floating-point comparisons; libFuzzer has no use for those.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

namespace {

template <typename F>
void attempt(F f) {
  try {
    f();
  } catch (const std::exception&) {
    // Refusing hostile bytes is the expected outcome.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const folvane::limits::ScopedBounds small(
      {.content_bytes = 64u << 10,
       .image_pixels = 250'000,
       .metadata_bytes = 16u << 10,
       .font_program_bytes = 64u << 10,
       .embedded_file_bytes = 64u << 10,
       .data_bytes = 16u << 10});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace folvane;
  const std::span<const std::uint8_t> doc(data, size);
  const std::uint64_t first_pages[] = {0, 1};

  // The sections as the renderer follows them.
  attempt([&] {
    XrefTable::read(
        std::string_view(reinterpret_cast<const char*>(data), size));
  });

  // What PDFium would decode on load, left out before it loads.
  attempt([&] { document_guard::without_oversized_parts(doc, nullptr); });

  // The page check and the look at the packets before a whole save key on
  // the PDFium handle only; a stand-in will do.
  auto* handle = reinterpret_cast<FPDF_DOCUMENT>(std::uintptr_t{0x1000});
  page_guard::attach(handle, doc, nullptr);
  for (int page : {0, 1, 0}) attempt([&] { page_guard::check(handle, page); });
  page_guard::detach(handle);
  document_guard::attach(handle, doc, nullptr, nullptr);
  attempt([&] { document_guard::check_whole_save(handle); });
  document_guard::release(handle);

  // Every stream the document reaches, judged by its role.
  attempt([&] {
    QPDF q;
    read_bytes(q, doc);
    limits::StreamWalk walk(
        limits::WalkScope::Document, [](const limits::FoundStream& found) {
          attempt([&] { limits::judge(found.stream, found.role, found.name); });
        });
    walk.walk(q.getTrailer());
  });

  attempt([&] { qpdf_rewrite::without_page(doc, 0); });
  attempt([&] {
    const char* const keys[] = {"/Resources", "/MediaBox", "/Rotate"};
    qpdf_rewrite::with_inherited_attributes_on_pages(doc, keys, true);
  });
  attempt([&] { qpdf_rewrite::write_decrypted(doc, ""); });
  attempt([&] { page_copy::duplicate_page(doc, 0, 1, 1); });
  attempt([&] {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("fuzz", reinterpret_cast<const char*>(data), size);
    append_incremental_update(doc, q, {q.getRoot().getObjGen()});
  });
  attempt([&] { protect::get_security_info(doc); });
  attempt([&] {
    protect::encrypt_document(doc, std::string("u"), std::string("o"), true,
                              protect::PdfPermissions{});
  });
  attempt([&] {
    forms::FormFieldSpec spec;
    spec.name = "feld";
    spec.width = 100;
    spec.height = 20;
    forms::add_form_field(doc, spec);
  });
  attempt([&] { pdfa::convert_to_pdfa(doc, std::string("Titel")); });
  attempt([&] { qpdf_tidy::inline_form_xobjects(doc, first_pages); });
  attempt([&] { qpdf_tidy::drop_unreachable_parts(doc, first_pages); });
  attempt([&] { copy_write::whole(doc); });
  attempt([&] { page_occurrences::with_own_objects(doc, first_pages); });
  attempt([&] {
    editor::transform_image_draw(doc, 0, 0, {2, 0, 0, 2, 10, 10});
  });
  return 0;
}
