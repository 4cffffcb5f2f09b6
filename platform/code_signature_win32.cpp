#ifdef _WIN32
#include "platform/code_signature.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <vector>

#include "platform/win_text.h"

namespace kx::platform {

namespace {

std::string subject_of(PCCERT_CONTEXT cert) {
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
  if (n <= 1) return {};
  std::vector<wchar_t> buf(n);
  CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, buf.data(), n);
  return narrow(buf.data());
}

}  // namespace

CodeSignature code_signature(const std::filesystem::path& file) {
  const std::wstring path = file.wstring();
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  CodeSignature out;
  if (rc == ERROR_SUCCESS) {
    out.state = CodeSignature::State::Valid;
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer && signer->csCertChain > 0 && signer->pasCertChain[0].pCert)
      out.publisher = subject_of(signer->pasCertChain[0].pCert);
    if (out.publisher.empty()) {
      out.state = CodeSignature::State::Invalid;
      out.reason = "Signaturgeber nicht lesbar";
    }
  } else if (rc == static_cast<LONG>(TRUST_E_NOSIGNATURE) || rc == static_cast<LONG>(TRUST_E_SUBJECT_FORM_UNKNOWN)) {
    out.state = CodeSignature::State::Unsigned;
  } else {
    out.state = CodeSignature::State::Invalid;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rc));
    out.reason = std::string("Signatur ungültig (") + code + ")";
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

}  // namespace kx::platform
#endif
