// A PKCS#11 module for tests of what a real token rarely does: no token,
// unreadable slots, padded labels, a refused initialisation, and (built with
// FAKE_P11_WITHOUT_SIGN) a missing entry point. FAKE_P11_MODE selects the
// behaviour when C_Initialize runs: "empty", "tokens" or "initialized".
// The PINs "gesperrt", "letzter" and "wenige" are refused as a locked PIN
// and as wrong PINs with the final try or a low count left.
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::string g_mode;
int g_slot_list_calls = 0;
CK_FLAGS g_token_flags = 0;

void fill(unsigned char* field, std::size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::strlen(text));
}
}  // namespace

extern "C" {

int fake_slot_list_calls() { return g_slot_list_calls; }

CK_RV C_Initialize(void*) {
  const char* mode = std::getenv("FAKE_P11_MODE");
  g_mode = mode ? mode : "";
  g_slot_list_calls = 0;
  if (g_mode == "initialized") return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  return CKR_OK;
}
CK_RV C_Finalize(void*) { return CKR_OK; }
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
  ++g_slot_list_calls;
  if (g_mode == "empty") {
    *count = 0;
    return CKR_OK;
  }
  if (list) {
    list[0] = 7;
    list[1] = 9;
  }
  *count = 2;
  return CKR_OK;
}
CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO*) { return CKR_OK; }
CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  if (slot == 9) return CKR_DEVICE_ERROR;
  fill(info->label, sizeof info->label, "  Test");
  fill(info->manufacturerID, sizeof info->manufacturerID, "Hersteller");
  fill(info->model, sizeof info->model, "Modell\t");
  fill(info->serialNumber, sizeof info->serialNumber, "0042");
  info->flags = g_token_flags;
  return CKR_OK;
}
CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY,
                    CK_SESSION_HANDLE* s) {
  *s = 1;
  return CKR_OK;
}
CK_RV C_CloseSession(CK_SESSION_HANDLE) { return CKR_OK; }
CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR* pin,
              CK_ULONG length) {
  const std::string given(reinterpret_cast<const char*>(pin), length);
  g_token_flags = 0;
  if (given == "gesperrt") {
    g_token_flags = CKF_USER_PIN_LOCKED;
    return CKR_PIN_LOCKED;
  }
  if (given == "letzter") {
    g_token_flags = CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    return CKR_PIN_INCORRECT;
  }
  if (given == "wenige") {
    g_token_flags = CKF_USER_PIN_COUNT_LOW;
    return CKR_PIN_INCORRECT;
  }
  return CKR_OK;
}
CK_RV C_Logout(CK_SESSION_HANDLE) { return CKR_OK; }
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
  return CKR_OK;
}
CK_RV C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*) {
  return CKR_DEVICE_ERROR;
}
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*,
                          CK_ULONG) {
  return CKR_DEVICE_ERROR;
}
CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return CKR_OK;
}
#ifndef FAKE_P11_WITHOUT_SIGN
CK_RV C_Sign(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return CKR_OK;
}
#endif

}  // extern "C"
