#ifdef _WIN32
#include "platform/access.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/u8path.h"
#include "platform/win_handle.h"

namespace kx::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, DWORD err) {
  throw std::system_error(static_cast<int>(err), std::system_category(), "Zugriffsrechte von " + u8text(file));
}

// Files deep below a share's root pass the old 260-character limit; the "\\?\" form has
// none, but it also skips the clean-up of "..", "." and "/" that the system otherwise does,
// so the full path is made first.
std::wstring long_form(const std::filesystem::path& file) {
  const std::wstring& given = file.native();
  if (given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0) return given;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) fail(file, GetLastError());
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminating zero when the buffer was too small
  }
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;  // given with "/"
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

constexpr char kHead[] = "sd:";
constexpr size_t kHeadSize = sizeof kHead - 1;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unhex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 2) return false;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// The system's own validation reads a self-relative descriptor by the offsets inside it,
// without knowing where the buffer ends; text from the shared database may be cut off or
// made up, so every offset and size is held against the buffer first.
class Bounds {
 public:
  Bounds(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  bool descriptor() const {
    if (size_ < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
    SECURITY_DESCRIPTOR_RELATIVE head;
    std::memcpy(&head, data_, sizeof head);
    if (head.Revision != SECURITY_DESCRIPTOR_REVISION || !(head.Control & SE_SELF_RELATIVE)) return false;
    // The access check refuses a descriptor without owner or group; a DACL that is
    // present but null opens the file to everyone, as it does on the file server.
    if (!head.Owner || !head.Group || !sid(head.Owner, size_ - head.Owner) || !sid(head.Group, size_ - head.Group))
      return false;
    if ((head.Control & SE_DACL_PRESENT) && head.Dacl && !acl(head.Dacl)) return false;
    if ((head.Control & SE_SACL_PRESENT) && head.Sacl && !acl(head.Sacl)) return false;
    return true;
  }

 private:
  bool at(size_t offset, size_t need) const { return offset <= size_ && need <= size_ - offset; }

  uint32_t u16(size_t offset) const { return static_cast<uint32_t>(data_[offset] | data_[offset + 1] << 8); }

  // A SID at `offset` that fits into `room` bytes (and the buffer).
  bool sid(size_t offset, size_t room) const {
    if (offset % 4 || !at(offset, 8) || room < 8) return false;
    const size_t need = 8 + 4 * static_cast<size_t>(data_[offset + 1]);
    return data_[offset] == SID_REVISION && data_[offset + 1] <= SID_MAX_SUB_AUTHORITIES && need <= room &&
           at(offset, need);
  }

  bool acl(size_t offset) const {
    if (offset % 4 || !at(offset, sizeof(ACL))) return false;
    const size_t acl_size = u16(offset + 2), count = u16(offset + 4);
    if (acl_size < sizeof(ACL) || !at(offset, acl_size)) return false;
    size_t ace = offset + sizeof(ACL);
    const size_t end = offset + acl_size;
    for (size_t i = 0; i < count; ++i) {
      if (ace + sizeof(ACE_HEADER) > end) return false;
      const unsigned type = data_[ace];
      const size_t ace_size = u16(ace + 2);
      if (ace_size < 8 || ace_size % 4 || ace_size > end - ace) return false;
      // Where the SID lies: after the mask, and for object entries after their flags and
      // the one or two GUIDs those flags announce.
      size_t sid_at = 8;
      const bool object = type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                          type == SYSTEM_AUDIT_OBJECT_ACE_TYPE || type == SYSTEM_ALARM_OBJECT_ACE_TYPE ||
                          type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
                          type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE ||
                          type == SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE ||
                          type == SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE;
      if (object) {
        if (ace_size < 12) return false;
        uint32_t flags;
        std::memcpy(&flags, data_ + ace + 8, sizeof flags);
        sid_at = 12 + (flags & ACE_OBJECT_TYPE_PRESENT ? 16 : 0) +
                 (flags & ACE_INHERITED_OBJECT_TYPE_PRESENT ? 16 : 0);
      }
      if (sid_at > ace_size || !sid(ace + sid_at, ace_size - sid_at)) return false;
      ace += ace_size;
    }
    return true;
  }

  const unsigned char* data_;
  size_t size_;
};

// Kept for the whole process: the groups of the process's token stay as they were at the
// start (the program never changes them), and an identification-level duplicate can only
// name the user, not act as them.
HANDLE process_identity() {
  static std::mutex lock;
  static HANDLE identity = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (!identity) {
    UniqueHandle own;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, own.put())) return nullptr;
    HANDLE dup = nullptr;
    if (!DuplicateToken(own.get(), SecurityIdentification, &dup)) return nullptr;
    identity = dup;
  }
  return identity;
}

bool access_granted(PSECURITY_DESCRIPTOR sd, HANDLE token) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD desired = FILE_GENERIC_READ;
  MapGenericMask(&desired, &mapping);
  // Room for the privileges the check may report as used.
  alignas(PRIVILEGE_SET) unsigned char privileges[sizeof(PRIVILEGE_SET) + 8 * sizeof(LUID_AND_ATTRIBUTES)];
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL status = FALSE;
  if (!AccessCheck(sd, token, desired, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges), &privileges_size,
                   &granted, &status))
    return false;
  return status && (granted & desired) == desired;
}

}  // namespace

std::string AccessReader::descriptor(const std::filesystem::path& file) {
  const std::wstring name = long_form(file);
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::vector<unsigned char> buf(256);
  DWORD needed = 0;
  while (!GetFileSecurityW(name.c_str(), kWhat, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
    const DWORD err = GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER || needed <= buf.size()) fail(file, err);
    buf.resize(needed);
  }
  // The file system hands it out self-relative already, which is the form that can be
  // stored and read back as it is.
  const DWORD length = GetSecurityDescriptorLength(buf.data());
  if (length == 0 || length > buf.size()) fail(file, ERROR_INVALID_SECURITY_DESCR);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kHead);
  out.reserve(kHeadSize + 2 * length);
  for (DWORD i = 0; i < length; ++i) {
    out += kDigits[buf[i] >> 4];
    out += kDigits[buf[i] & 15];
  }
  return out;
}

bool may_read(const std::string& descriptor) {
  if (descriptor.compare(0, kHeadSize, kHead) != 0) return false;
  std::vector<unsigned char> bytes;
  if (!unhex(std::string_view(descriptor).substr(kHeadSize), bytes)) return false;
  if (!Bounds(bytes.data(), bytes.size()).descriptor()) return false;
  PSECURITY_DESCRIPTOR sd = bytes.data();
  if (!IsValidSecurityDescriptor(sd) || GetSecurityDescriptorLength(sd) > bytes.size()) return false;

  // The user a thread acts for when it impersonates one (a service answering a client),
  // else the process's own. A thread token that cannot be opened must not fall back to the
  // process's, which may see more.
  UniqueHandle thread;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, TRUE, thread.put())) {
    UniqueHandle identity;
    if (!DuplicateToken(thread.get(), SecurityIdentification, identity.put())) return false;
    return access_granted(sd, identity.get());
  }
  if (GetLastError() != ERROR_NO_TOKEN) return false;
  HANDLE identity = process_identity();
  return identity && access_granted(sd, identity);
}

}  // namespace kx::platform
#endif
