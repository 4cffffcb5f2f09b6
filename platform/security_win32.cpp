/*
 * Reads Windows security descriptors, reports who can change the objects they describe, and adds
 * missing rights. The check loads a descriptor from a path or from SDDL and hands it to
 * writers_in(), which compares its owner and entries with the trusted list. The grants read the
 * current access list, stop if grants() finds the entry, and otherwise write back the extended
 * copy from with_grant(). SIDs are compared as text throughout. Small owner types release system
 * memory and service handles, so fail() can throw at any step.
 */
#ifdef _WIN32
#include "platform/security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/u8path.h"
#include "platform/win_text.h"

namespace kx::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// What lets a trustee change a file or folder, or put another one in its place.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | FILE_DELETE_CHILD | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// "Modify": read, write, run and delete, without changing rights or owner.
constexpr DWORD kModify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
// WRITE_DAC, WRITE_OWNER and DELETE stay out, so this grant does not let its holder change the
// entry's rights. READ_CONTROL is in because grant_service_control() must read the access list to
// see that nothing is missing.
constexpr DWORD kServiceControl = SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG |
                                  SERVICE_CHANGE_CONFIG | SERVICE_INTERROGATE | READ_CONTROL;

// Owns one block that the system expects back through LocalFree(). It can be moved but not copied;
// moving empties the source, so the block is freed once.
struct LocalMemory {
  void* p = nullptr;
  LocalMemory() = default;
  LocalMemory(LocalMemory&& other) noexcept : p(other.p) { other.p = nullptr; }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (p) LocalFree(p);
  }
};

[[noreturn]] void fail(const std::string& what, DWORD err) {
  throw std::runtime_error(what + ": " + system_error_text(err));
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

std::string display_name(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return sid_text(sid);
  std::string out;
  if (domain_size) out = narrow(domain) + '\\';
  out += narrow(name);
  return out;
}

// Compares texts, so the list must spell SIDs the way the system prints them; an SDDL short form
// such as BA would not match.
bool among(PSID sid, const std::vector<std::string>& sids) {
  return std::find(sids.begin(), sids.end(), sid_text(sid)) != sids.end();
}

// Calls `each` for every allowing entry of `acl` that applies to the object itself (an
// entry only passed on to what is created below does not) until it returns true.
template <typename Each>
bool any_allowing(PACL acl, Each each) {
  // A null list runs no round and gives false, although to Windows it means full access for
  // everyone; writers_in() handles that case before calling.
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    // Deny entries are passed over, so an account that a deny entry would stop can still be
    // reported as a writer. The type check also makes the cast below valid, as other entry types
    // can be laid out differently.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    if (each(*static_cast<ACCESS_ALLOWED_ACE*>(raw))) return true;
  }
  return false;
}

// Whether `acl` already allows `sid` at least `rights` (for folders: passed on to both
// subfolders and files).
bool grants(PACL acl, const std::string& sid, DWORD rights, bool inherited_down) {
  const BYTE down = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  return any_allowing(acl, [&](ACCESS_ALLOWED_ACE& ace) {
    // One entry must carry every bit asked for; rights spread over two entries do not count.
    // SidStart is the first part of a SID that runs on past the struct, so its address is the SID.
    return sid_text(&ace.SidStart) == sid && (ace.Mask & rights) == rights &&
           (!inherited_down || (ace.Header.AceFlags & down) == down);
  });
}

std::vector<std::string> writers_in(PSECURITY_DESCRIPTOR sd, const std::vector<std::string>& trusted) {
  std::vector<std::string> found;
  auto note = [&](PSID sid) {
    const std::string name = display_name(sid);
    if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
  };
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // The owner may always rewrite the access list.
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner && !among(owner, trusted)) note(owner);
  BOOL present = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) fail("Zugriffsliste nicht lesbar", GetLastError());
  // A missing list lets everyone do everything, unlike a list with no entries, which runs the walk
  // below zero times and adds nobody.
  if (!present || !acl) {
    found.push_back("Jeder (keine Zugriffsliste)");
    return found;
  }
  // A single bit of kWriteRights is enough here, where grants() wants all of its bits. The lambda
  // returns false each time so that the walk reaches the last entry.
  any_allowing(acl, [&](ACCESS_ALLOWED_ACE& ace) {
    PSID sid = &ace.SidStart;
    const std::string text = sid_text(sid);
    // Creator placeholders only stand in for inheritance.
    if ((ace.Mask & kWriteRights) && text != "S-1-3-0" && text != "S-1-3-1" && !among(sid, trusted)) note(sid);
    return false;
  });
  return found;
}

std::string to_sddl(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                            &text, nullptr))
    fail("Sicherheitsbeschreibung nicht darstellbar", GetLastError());
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

// The SID lives in holder, which must outlast each use of the returned pointer.
PSID parse_sid(const std::string& sid, LocalMemory& holder) {
  if (!ConvertStringSidToSidW(wide(sid).c_str(), reinterpret_cast<PSID*>(&holder.p))) fail("Ungültige SID " + sid, GetLastError());
  return holder.p;
}

// A copy of `acl` with an allowing entry for `sid` added.
LocalMemory with_grant(PACL acl, const std::string& sid, DWORD rights, DWORD inheritance) {
  LocalMemory sid_memory;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = rights;
  // GRANT_ACCESS adds to what the account already has; SET_ACCESS would replace it.
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = inheritance;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  access.Trustee.ptstrName = static_cast<LPWSTR>(parse_sid(sid, sid_memory));
  LocalMemory out;
  if (DWORD err = SetEntriesInAclW(1, &access, acl, reinterpret_cast<PACL*>(&out.p))) fail("Rechte nicht erweiterbar", err);
  return out;
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// Fills handles owned by the caller, so scm stays open for a second OpenServiceW() and both are
// closed even when this throws.
void open_service(ScHandle& scm, ScHandle& svc, const std::string& name, DWORD access) {
  scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm.h) fail("Dienstverwaltung nicht erreichbar", GetLastError());
  svc.h = OpenServiceW(scm.h, wide(name).c_str(), access);
  if (!svc.h) fail("Dienst nicht gefunden", GetLastError());
}

// Owner and access list of a file or folder; `acl` points into the returned memory.
LocalMemory file_security(const fs::path& path, PACL* acl = nullptr) {
  LocalMemory sd;
  if (DWORD err = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        acl, nullptr, &sd.p))
    fail("Rechte von " + u8text(path) + " nicht lesbar", err);
  return sd;
}

}  // namespace

std::string service_sid(const std::string& service_name) {
  std::wstring name = wide(service_name);
  std::wstring upper(name.size(), L'\0');
  // LCMapStringEx() rejects a length of zero, so an empty name goes on to the hash as no bytes.
  // The invariant locale keeps the user's language out of the result.
  if (!name.empty() &&
      !LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.c_str(), static_cast<int>(name.size()), upper.data(),
                     static_cast<int>(upper.size()), nullptr, nullptr, 0))
    fail("Dienstname nicht umwandelbar", GetLastError());
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
    fail("SHA-1 nicht verfügbar", GetLastError());
  BYTE digest[20] = {};
  DWORD size = sizeof digest;
  const bool ok = CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
                  CryptHashData(hash, reinterpret_cast<const BYTE*>(upper.data()),
                                static_cast<DWORD>(upper.size() * sizeof(wchar_t)), 0) &&
                  CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0);
  // Read before the cleanup calls, which may overwrite it.
  const DWORD err = GetLastError();
  if (hash) CryptDestroyHash(hash);
  CryptReleaseContext(provider, 0);
  if (!ok || size != sizeof digest) fail("SHA-1 nicht berechenbar", err);
  std::string sid = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    // Least significant byte first: the bytes 10 02 00 00 (hex) give 16 + 512 = 528. The casts
    // come before the shifts because a byte would be promoted to a signed int, which a shift by 24
    // can overflow.
    const uint32_t part = static_cast<uint32_t>(digest[4 * i]) | static_cast<uint32_t>(digest[4 * i + 1]) << 8 |
                          static_cast<uint32_t>(digest[4 * i + 2]) << 16 | static_cast<uint32_t>(digest[4 * i + 3]) << 24;
    sid += '-';
    sid += std::to_string(part);
  }
  return sid;
}

std::vector<std::string> trusted_writers(const std::vector<std::string>& more) {
  std::vector<std::string> out{kSystem, kAdministrators, kTrustedInstaller};
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Judges against exactly the list passed in: without the entries from trusted_writers(), even
// administrators are named.
std::vector<std::string> foreign_writers(const std::string& sddl, const std::vector<std::string>& trusted) {
  LocalMemory sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &sd.p, nullptr))
    fail("Sicherheitsbeschreibung nicht lesbar", GetLastError());
  return writers_in(sd.p, trusted);
}

std::vector<std::string> foreign_writers_of(const fs::path& path, const std::vector<std::string>& trusted) {
  LocalMemory sd = file_security(path);
  return writers_in(sd.p, trusted);
}

std::string security_of(const fs::path& path) {
  LocalMemory sd = file_security(path);
  return to_sddl(sd.p);
}

std::string service_security(const std::string& service_name) {
  ScHandle scm, svc;
  open_service(scm, svc, service_name, READ_CONTROL);
  LocalMemory sd;
  if (DWORD err = GetSecurityInfo(svc.h, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                  &sd.p))
    fail("Rechte des Dienstes nicht lesbar", err);
  return to_sddl(sd.p);
}

void grant_folder_modify(const fs::path& folder, const std::string& sid) {
  PACL acl = nullptr;
  // acl points into sd, so sd has to stay alive until with_grant() has copied the list.
  LocalMemory sd = file_security(folder, &acl);
  if (grants(acl, sid, kModify, true)) return;
  LocalMemory updated = with_grant(acl, sid, kModify, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  // Replaces the access list and leaves the owner as it is. The system also passes the new
  // inheritable entry on to what is already in the folder.
  if (DWORD err = SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        static_cast<PACL>(updated.p), nullptr))
    fail("Rechte von " + u8text(folder) + " nicht setzbar", err);
}

void grant_service_control(const std::string& name, const std::string& sid) {
  ScHandle scm, svc;
  open_service(scm, svc, name, READ_CONTROL);
  LocalMemory sd;
  PACL acl = nullptr;
  if (DWORD err = GetSecurityInfo(svc.h, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd.p))
    fail("Rechte des Dienstes nicht lesbar", err);
  if (grants(acl, sid, kServiceControl, false)) return;
  LocalMemory updated = with_grant(acl, sid, kServiceControl, NO_INHERITANCE);
  // A second handle, as the first was opened for reading only. WRITE_DAC is asked for just when an
  // entry is missing, so a caller without that right gets through when there is nothing to add.
  ScHandle writable;
  writable.h = OpenServiceW(scm.h, wide(name).c_str(), WRITE_DAC);
  if (!writable.h) fail("Rechte des Dienstes nicht änderbar", GetLastError());
  if (DWORD err = SetSecurityInfo(writable.h, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  static_cast<PACL>(updated.p), nullptr))
    fail("Rechte des Dienstes nicht setzbar", err);
}

std::string own_account_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("Eigenes Konto nicht lesbar", GetLastError());
  DWORD size = 0;
  // This first call is meant to fail: it only reports the size needed. If size stays 0, the &&
  // below skips the second call.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  const BOOL ok = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) fail("Eigenes Konto nicht lesbar", err);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

std::string account_sid(const std::string& name) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use;
  // The domain is not used, but the call needs room for it and fails if 256 characters are too
  // few.
  if (!LookupAccountNameW(nullptr, wide(name).c_str(), sid, &sid_size, domain, &domain_size, &use))
    throw std::runtime_error("Konto oder Gruppe unbekannt: " + name + " (" + system_error_text(GetLastError()) + ")");
  return sid_text(sid);
}

}  // namespace kx::platform
#endif
