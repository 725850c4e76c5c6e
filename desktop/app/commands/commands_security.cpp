// Document security: password protection and its removal, the security
// settings of the document's file, the handwritten signature picture, and
// the certificates placed on this machine.
#include <optional>
#include <string>

#include "base64.h"
#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/objects/protect.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "folvane/sign/cert_store.h"
#include "json_reply.h"
#include "protection.h"
#include "state.h"

namespace folvane::protect {

// {allow_printing, ..., allow_high_quality_print} in field order.
void to_json(app::Json& j, const PdfPermissions& p) {
  j = app::Json::object();
  j["allow_printing"] = p.allow_printing;
  j["allow_modification"] = p.allow_modification;
  j["allow_copying"] = p.allow_copying;
  j["allow_annotation"] = p.allow_annotation;
  j["allow_form_filling"] = p.allow_form_filling;
  j["allow_accessibility"] = p.allow_accessibility;
  j["allow_assembly"] = p.allow_assembly;
  j["allow_high_quality_print"] = p.allow_high_quality_print;
}

}  // namespace folvane::protect

namespace folvane::app {

// The permissions argument: an object with all eight flags (other keys
// ignored), or an array of eight booleans in field order.
template <>
struct ArgTraits<protect::PdfPermissions> {
  static protect::PdfPermissions read(const Json& v) {
    static constexpr const char* kName = "struct PdfPermissions";
    if (v.is_array()) {
      if (v.size() != 8)
        throw ArgValueError{"invalid length " + std::to_string(v.size()) +
                            ", expected " + kName + " with 8 elements"};
      bool f[8];
      for (std::size_t i = 0; i < 8; ++i) f[i] = ArgTraits<bool>::read(v[i]);
      return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
    }
    RecordReader r(v, "PdfPermissions");
    protect::PdfPermissions p;
    p.allow_printing = r.field<bool>("allow_printing");
    p.allow_modification = r.field<bool>("allow_modification");
    p.allow_copying = r.field<bool>("allow_copying");
    p.allow_annotation = r.field<bool>("allow_annotation");
    p.allow_form_filling = r.field<bool>("allow_form_filling");
    p.allow_accessibility = r.field<bool>("allow_accessibility");
    p.allow_assembly = r.field<bool>("allow_assembly");
    p.allow_high_quality_print = r.field<bool>("allow_high_quality_print");
    return p;
  }
};

namespace {

Json to_json(const protect::SecurityInfo& info) {
  Json j = Json::object();
  j["is_encrypted"] = info.is_encrypted;
  j["algorithm"] = info.algorithm ? Json(*info.algorithm) : Json(nullptr);
  j["key_length"] = info.key_length ? Json(*info.key_length) : Json(nullptr);
  j["permissions"] = info.permissions ? Json(*info.permissions) : Json(nullptr);
  j["has_user_password"] = info.has_user_password;
  j["has_owner_password"] = info.has_owner_password;
  return j;
}

// The decoder's message in the wording the signature dialog shows.
std::string base64_message(const std::string& what, std::size_t length) {
  if (what.rfind("Invalid byte ", 0) == 0)
    return "Invalid symbol " + what.substr(13);
  if (what.rfind("Invalid input length", 0) == 0)
    return "Invalid input length: " + std::to_string(length);
  return what;
}

// The held bytes without their protection. Bytes of a document opened with
// its password are already decrypted and are saved again as they are; bytes
// that are still encrypted (protected in this session and not yet reopened)
// are decrypted when the empty password opens them, and refused otherwise,
// since an incremental save would keep their encryption.
Bytes without_protection(const PdfEngine& engine, ByteView held) {
  bool encrypted = false;
  try {
    encrypted = protect::is_encrypted(held);
  } catch (const FolvaneError&) {
    // Unreadable for the object model: PDFium decides below.
  }
  if (!encrypted) return engine.save_bytes_incremental(held);
  Bytes plain;
  try {
    plain = qpdf_rewrite::write_decrypted(held, "");
  } catch (const std::exception&) {
    throw FolvaneError::encryption(
        "Passwortschutz kann nicht entfernt werden: Das Dokument ist noch mit "
        "einem Passwort verschlüsselt. Bitte den Schutz rückgängig machen "
        "oder das Dokument speichern und mit dem Passwort neu öffnen.");
  }
  if (protect::is_encrypted(plain))
    throw FolvaneError::encryption(
        "Passwortschutz konnte nicht entfernt werden");
  return plain;
}

}  // namespace

void register_security_commands(CommandTable& table) {
  table.add("get_security_info", [](CommandContext& ctx) {
    // What the next save writes: a document opened with its password keeps
    // that protection; one protected or unprotected in this session shows
    // the change before it is saved.
    auto doc = ctx.state().lock_document();
    return to_json(next_save_security(ctx.state(), doc.require()));
  });

  table.add_document(
      "encrypt_document",
      {"userPassword", "ownerPassword", "algorithm", "permissions"},
      [](CommandContext& ctx, std::optional<std::string> user,
         std::optional<std::string> owner, std::string algorithm,
         protect::PdfPermissions permissions) {
        EditorState& s = ctx.state();
        return edit_document(s, [&](ByteView doc) {
          Bytes out = protect::encrypt_document(
              doc, user, owner, algorithm != "aes128", permissions);
          // The new protection replaces the one the file was opened
          // with.
          protection_replaced(s, doc, out);
          return out;
        });
      });

  table.add_document("remove_password_protection", [](CommandContext& ctx) {
    EditorState& s = ctx.state();
    return edit_document(s, [&](ByteView doc) {
      Bytes out = without_protection(ctx.engine(), doc);
      protection_replaced(s, doc, out);
      return out;
    });
  });

  table.add_document(
      "place_signature_image",
      {"pageIndex", "x", "y", "widthPt", "heightPt", "imageBase64"},
      [](CommandContext& ctx, std::size_t page, double x, double y,
         double width, double height, std::string image_base64) {
        // Decoded after the undo snapshot: a bad picture leaves its entry.
        return change_pages(ctx.state(), [&](ByteView doc) {
          Bytes image;
          try {
            image = base64_decode(image_base64);
          } catch (const Base64Error& e) {
            throw CommandError("Base64-Fehler: " +
                               base64_message(e.what(), image_base64.size()));
          }
          return ctx.engine().place_image_on_page(doc, page, x, y, width,
                                                  height, image);
        });
      });

  table.add("list_system_certificates", [](CommandContext&) {
    Json list = Json::array();
    for (const sign::SystemCertificate& c :
         sign::list_system_certificates(sign::certificate_folders(
             get_env("XDG_DATA_HOME"), get_env("HOME")))) {
      Json j = Json::object();
      j["display_name"] = c.display_name;
      j["issuer"] = c.issuer;
      j["serial"] = c.serial;
      j["thumbprint"] = c.thumbprint;
      j["valid_from"] = c.valid_from;
      j["valid_to"] = c.valid_to;
      list.push_back(std::move(j));
    }
    return list;
  });
}

}  // namespace folvane::app
