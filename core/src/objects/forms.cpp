#include "folvane/objects/forms.h"

#include <array>
#include <charconv>
#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string_view>
#include <vector>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "objects/decode_limits.h"
#include "objects/page_occurrences.h"

namespace folvane::forms {

namespace {

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' &&
        c != '\v')
      return false;
  return true;
}

// A real of single precision, in the shortest form that reads back.
QPDFObjectHandle real32(double v) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(),
                           static_cast<float>(v), std::chars_format::fixed);
  return QPDFObjectHandle::newReal(std::string(buf.data(), res.ptr));
}

// The /T strings of the top-level fields that are references to
// dictionaries.
std::vector<std::string> existing_names(QPDFObjectHandle root) {
  std::vector<std::string> names;
  if (!root.isDictionary()) return names;
  auto acro = root.getKey("/AcroForm");
  if (!acro.isDictionary()) return names;
  auto fields = acro.getKey("/Fields");
  if (!fields.isArray()) return names;
  for (auto& f : fields.aitems()) {
    if (!f.isIndirect() || !f.isDictionary()) continue;
    auto t = f.getKey("/T");
    if (t.isString()) names.push_back(t.getUTF8Value());
  }
  return names;
}

}  // namespace

Bytes add_form_field(std::span<const std::uint8_t> doc,
                     const FormFieldSpec& spec) {
  if (blank(spec.name))
    throw FolvaneError::edit("Feldname darf nicht leer sein");
  if (!(spec.width > 0) || !(spec.height > 0))
    throw FolvaneError::edit("Feldgröße muss positiv sein");

  QPDF pdf;
  try {
    read_bytes(pdf, doc, nullptr, "dokument.pdf");
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("PDF konnte nicht geparst werden: ") +
                             e.what());
  }

  QPDFObjectHandle page;
  QPDFObjectHandle root;
  try {
    page_occurrences::make_listable(pdf);
    const auto& pages = pdf.getAllPages();
    if (spec.page_index >= pages.size())
      throw FolvaneError::page_index_out_of_range(spec.page_index,
                                                  pages.size());
    page = pages[spec.page_index];
    root = pdf.getTrailer().getKey("/Root");
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("PDF konnte nicht geparst werden: ") +
                             e.what());
  }

  for (const auto& n : existing_names(root))
    if (n == spec.name)
      throw FolvaneError::edit("Feldname \"" + spec.name +
                               "\" existiert bereits");

  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));

  auto w = QPDFObjectHandle::newDictionary();
  w.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
  w.replaceKey("/Subtype", QPDFObjectHandle::newName("/Widget"));
  w.replaceKey("/FT",
               QPDFObjectHandle::newName(spec.is_checkbox ? "/Btn" : "/Tx"));
  // A text string: PDFDocEncoding where it suffices, else UTF-16BE, so
  // names beyond ASCII read the same in every viewer.
  w.replaceKey("/T", QPDFObjectHandle::newUnicodeString(spec.name));
  auto rect = QPDFObjectHandle::newArray();
  rect.appendItem(real32(spec.x));
  rect.appendItem(real32(spec.y));
  rect.appendItem(real32(spec.x + spec.width));
  rect.appendItem(real32(spec.y + spec.height));
  w.replaceKey("/Rect", rect);
  w.replaceKey("/F", QPDFObjectHandle::newInteger(4));
  w.replaceKey("/P", page);
  w.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
  if (spec.is_checkbox) {
    w.replaceKey("/V", QPDFObjectHandle::newName("/Off"));
    w.replaceKey("/AS", QPDFObjectHandle::newName("/Off"));
  }
  auto widget = pdf.makeIndirectObject(w);

  // The page's /Annots: extended in place, through its reference, or new.
  if (!page.isDictionary())
    throw FolvaneError::edit(
        "Seiten-Dictionary nicht zugreifbar: kein Dictionary");
  auto annots = page.getKey("/Annots");
  if (annots.isArray()) {
    annots.appendItem(widget);
  } else if (annots.isIndirect()) {
    throw FolvaneError::edit("/Annots-Referenz zeigt nicht auf ein Array");
  } else {
    auto fresh = QPDFObjectHandle::newArray();
    fresh.appendItem(widget);
    page.replaceKey("/Annots", fresh);
  }

  if (!root.isDictionary())
    throw FolvaneError::edit("Katalog nicht auffindbar: /Root fehlt");
  auto acro = root.getKey("/AcroForm");
  if (acro.isDictionary()) {
    auto fields = acro.getKey("/Fields");
    if (fields.isArray()) {
      fields.appendItem(widget);
    } else {
      auto fresh = QPDFObjectHandle::newArray();
      fresh.appendItem(widget);
      acro.replaceKey("/Fields", fresh);
    }
    acro.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
  } else if (acro.isIndirect()) {
    throw FolvaneError::edit(
        "/AcroForm-Referenz zeigt nicht auf ein Dictionary");
  } else {
    auto form = QPDFObjectHandle::newDictionary();
    auto fields = QPDFObjectHandle::newArray();
    fields.appendItem(widget);
    form.replaceKey("/Fields", fields);
    form.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
    form.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
    auto helv = QPDFObjectHandle::newDictionary();
    helv.replaceKey("/Helv", font);
    auto dr = QPDFObjectHandle::newDictionary();
    dr.replaceKey("/Font", helv);
    form.replaceKey("/DR", dr);
    root.replaceKey("/AcroForm", form);
  }

  try {
    limits::keep_oversized_streams_stored(pdf, false);
    QPDFWriter writer(pdf);
    return write_to_bytes(writer);
  } catch (const std::exception& e) {
    throw pdf_save_error(e.what());
  }
}

}  // namespace folvane::forms
