// Gives files and folders the rights of an installation under "C:\Program Files" (owned by
// the administrators; only they and the system may change them, the users may read and run
// them), for the Wine checks that install the real service from an unpacked package.
//
//   kx_admin_only.exe PATH...     exit 0: all set, 1: the first failure on standard error
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

bool set(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const wchar_t* sddl = (attributes & FILE_ATTRIBUTE_DIRECTORY)
                            ? L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
                            : L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const DWORD err = SetNamedSecurityInfoW(const_cast<wchar_t*>(path), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                              PROTECTED_DACL_SECURITY_INFORMATION,
                                          owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  SetLastError(err);
  return err == ERROR_SUCCESS;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) {
    if (!set(argv[i])) {
      std::fprintf(stderr, "rights not set on argument %d (error %lu)\n", i, GetLastError());
      return 1;
    }
  }
  return 0;
}
