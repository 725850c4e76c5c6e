// Checking the open document: its CMS signatures and its SHA-256 fingerprint.
#include <string>

#include "command_frame.h"
#include "command_table.h"
#include "sign/sign.h"
#include "sign/verify.h"
#include "signing_records.h"
#include "state.h"

namespace folvane::app {

void register_verify_commands(CommandTable& table) {
  table.add("validate_signatures", [](CommandContext& ctx) {
    return read_document(ctx.state(), [](const Bytes& doc) {
      Json list = Json::array();
      for (const auto& v : sign::crypto::validate_pdf_signatures(doc))
        list.push_back(to_json(v));
      return list;
    });
  });

  table.add("validate_document_hash", {"expectedHash"},
            [](CommandContext& ctx, std::string expected) {
              return read_document(ctx.state(), [&](const Bytes& doc) {
                return Json(sign::verify_document_hash(doc, expected));
              });
            });
}

}  // namespace folvane::app
