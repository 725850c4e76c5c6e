/*
 * Turns signing and verification records into the JSON objects the signature commands reply with.
 * The unnamed namespace holds converters for nested parts (algorithm details, chain entries) that
 * the public overloads declared in the header call, so an absent algorithm becomes null and a
 * certificate chain becomes an array of objects.
 */
#include "signing_records.h"

namespace folvane::app {

namespace {

Json to_json(const sign::crypto::AlgorithmInfo& a) {
  Json j = Json::object();
  j["name"] = a.name;
  j["oid"] = a.oid;
  // The security level is written as the text security_text gives, not as a number.
  j["security"] = sign::crypto::security_text(a.security);
  return j;
}

// An analysis field with no algorithm is written as JSON null instead of being left out.
Json to_json(const std::optional<sign::crypto::AlgorithmInfo>& a) {
  return a ? to_json(*a) : Json(nullptr);
}

Json to_json(const sign::crypto::CertChainEntry& c) {
  Json j = Json::object();
  j["subject"] = optional_json(c.subject);
  j["issuer"] = optional_json(c.issuer);
  j["valid_from"] = c.valid_from;
  j["valid_to"] = c.valid_to;
  j["serial"] = c.serial;
  j["is_self_signed"] = c.is_self_signed;
  return j;
}

}  // namespace

// success starts out true in SignResult, so only a command that sets it false reports failure
// here.
Json to_json(const SignResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["signer_name"] = optional_json(r.signer_name);
  j["message"] = r.message;
  return j;
}

Json to_json(const sign::crypto::CertificateInfo& info) {
  Json j = Json::object();
  j["common_name"] = optional_json(info.common_name);
  j["issuer"] = optional_json(info.issuer);
  j["valid_from"] = info.valid_from;
  j["valid_to"] = info.valid_to;
  j["serial"] = info.serial;
  j["is_valid"] = info.is_valid;
  return j;
}

Json to_json(const sign::crypto::Pkcs12Analysis& a) {
  Json j = Json::object();
  j["mac_algorithm"] = to_json(a.mac_algorithm);
  j["kdf"] = to_json(a.kdf);
  j["cipher"] = to_json(a.cipher);
  j["has_legacy"] = a.has_legacy;
  j["summary"] = a.summary;
  return j;
}

Json to_json(const sign::crypto::SignatureValidation& v) {
  Json j = Json::object();
  j["signer_name"] = optional_json(v.signer_name);
  j["sign_date"] = optional_json(v.sign_date);
  j["signature_valid"] = v.signature_valid;
  j["cert_valid"] = v.cert_valid;
  j["cert_expiry"] = optional_json(v.cert_expiry);
  j["tampered"] = v.tampered;
  // Each chain entry is converted by the unnamed-namespace overload; the messages are copied
  // unchanged.
  j["cert_chain"] = json_list(v.cert_chain, to_json);
  j["messages"] = v.messages;
  return j;
}

Json to_json(const sign::SignDocumentResult& r) {
  Json j = Json::object();
  j["hash"] = r.hash;
  j["timestamp"] = r.timestamp;
  j["reason"] = optional_json(r.reason);
  return j;
}

}  // namespace folvane::app
