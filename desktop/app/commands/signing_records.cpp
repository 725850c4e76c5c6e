#include "signing_records.h"

namespace folvane::app {

namespace {

Json optional_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

Json algorithm(const std::optional<sign::crypto::AlgorithmInfo>& a) {
  if (!a) return nullptr;
  Json j = Json::object();
  j["name"] = a->name;
  j["oid"] = a->oid;
  j["security"] = sign::crypto::security_text(a->security);
  return j;
}

}  // namespace

Json to_json(const SignResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["signer_name"] = optional_text(r.signer_name);
  j["message"] = r.message;
  return j;
}

Json to_json(const sign::crypto::CertificateInfo& info) {
  Json j = Json::object();
  j["common_name"] = optional_text(info.common_name);
  j["issuer"] = optional_text(info.issuer);
  j["valid_from"] = info.valid_from;
  j["valid_to"] = info.valid_to;
  j["serial"] = info.serial;
  j["is_valid"] = info.is_valid;
  return j;
}

Json to_json(const sign::crypto::Pkcs12Analysis& a) {
  Json j = Json::object();
  j["mac_algorithm"] = algorithm(a.mac_algorithm);
  j["kdf"] = algorithm(a.kdf);
  j["cipher"] = algorithm(a.cipher);
  j["has_legacy"] = a.has_legacy;
  j["summary"] = a.summary;
  return j;
}

Json to_json(const sign::crypto::SignatureValidation& v) {
  Json chain = Json::array();
  for (const auto& c : v.cert_chain) {
    Json e = Json::object();
    e["subject"] = optional_text(c.subject);
    e["issuer"] = optional_text(c.issuer);
    e["valid_from"] = c.valid_from;
    e["valid_to"] = c.valid_to;
    e["serial"] = c.serial;
    e["is_self_signed"] = c.is_self_signed;
    chain.push_back(std::move(e));
  }
  Json j = Json::object();
  j["signer_name"] = optional_text(v.signer_name);
  j["sign_date"] = optional_text(v.sign_date);
  j["signature_valid"] = v.signature_valid;
  j["cert_valid"] = v.cert_valid;
  j["cert_expiry"] = optional_text(v.cert_expiry);
  j["tampered"] = v.tampered;
  j["cert_chain"] = std::move(chain);
  j["messages"] = v.messages;
  return j;
}

Json to_json(const sign::SignDocumentResult& r) {
  Json j = Json::object();
  j["hash"] = r.hash;
  j["timestamp"] = r.timestamp;
  j["reason"] = optional_text(r.reason);
  return j;
}

}  // namespace folvane::app
