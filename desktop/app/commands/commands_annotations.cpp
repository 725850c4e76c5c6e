// The annotations stored in the open document: the report for the
// annotation list, flattening, and the XFDF export.
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "command_frame.h"
#include "command_table.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"
#include "state.h"

namespace folvane::app {

namespace {

Json to_json(const AnnotationReportEntry& e) {
  Json j = Json::object();
  j["page"] = e.page;
  j["annotation_type"] = e.annotation_type;
  j["x"] = e.x;
  j["y"] = e.y;
  j["width"] = e.width;
  j["height"] = e.height;
  j["text"] = lossy_utf8(e.text);
  return j;
}

// The name the XFDF gives the document: the last component of its path when
// that is an ordinary name in valid UTF-8, else "dokument.pdf" (above all
// for a merged document, which has no path).
std::string xfdf_file_name(const std::optional<std::string>& path) {
  constexpr const char* kFallback = "dokument.pdf";
  if (!path) return kFallback;
  std::string_view p = *path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  const std::string name(slash == std::string_view::npos ? p
                                                         : p.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || name == "/")
    return kFallback;
  if (utf::replace_invalid_utf8(name) != name) return kFallback;
  return name;
}

}  // namespace

void register_annotation_commands(CommandTable& table) {
  table.add("get_annotations_report", [](CommandContext& ctx) {
    return read_document_copy(ctx.state(), [&](ByteView doc) {
      return json_list(ctx.engine().get_annotations_report(doc), to_json);
    });
  });

  table.add_document("flatten_annotations", [](CommandContext& ctx) {
    return change_pages(ctx.state(), [&](ByteView doc) {
      return ctx.engine().flatten_form_fields(doc, {});
    });
  });

  table.add("export_annotations", [](CommandContext& ctx) {
    return read_document_copy(ctx.state(), [&](ByteView doc) {
      // The path lock is taken after the document lock was released.
      const std::string name =
          xfdf_file_name(*ctx.state().document_path.lock());
      const std::string xfdf = ctx.engine().export_annotations_xfdf(doc, name);
      return base64_encode(ByteView(
          reinterpret_cast<const std::uint8_t*>(xfdf.data()), xfdf.size()));
    });
  });
}

}  // namespace folvane::app
