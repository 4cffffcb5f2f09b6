// Who may change what the service runs, under Windows' own security API (Wine in CI).
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <wincrypt.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/access.h"
#include "platform/code_signature.h"
#include "platform/security.h"
#include "platform/staging.h"
#include "platform/u8path.h"
#include "platform/win_text.h"

namespace fs = std::filesystem;
using namespace kx;

namespace {

// The process id keeps runs at the same time apart, and a folder left under the same name is
// emptied first. Callers remove the folder themselves when they are done.
fs::path fresh_dir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("kxsec-" + tag + "-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The stored form ("sd:" and hex), made here from the system's own calls so that the code
// under test does not check itself.
std::string stored_of(const std::vector<unsigned char>& bytes) {
  // Two lower-case digits per byte, high half first, so 0x1f becomes "1f". With the three
  // characters of the prefix the length is 3 + 2n and therefore odd.
  std::string out = "sd:";
  for (unsigned char b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Gives the stored text of a descriptor in either layout, or an empty string if the system
// refuses. An absolute descriptor holds pointers to its parts, so its own bytes would mean nothing
// elsewhere; it is first converted to the self-relative layout, which uses offsets.
std::string stored_form(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) return {};
  std::vector<unsigned char> bytes;
  if (control & SE_SELF_RELATIVE) {
    const auto* p = static_cast<const unsigned char*>(sd);
    bytes.assign(p, p + GetSecurityDescriptorLength(sd));
  } else {
    DWORD size = 0;
    // This call has no buffer and is meant to fail; it only reports the size needed.
    MakeSelfRelativeSD(sd, nullptr, &size);
    bytes.resize(size);
    if (!size || !MakeSelfRelativeSD(sd, bytes.data(), &size)) return {};
  }
  return stored_of(bytes);
}

// A rejected SDDL must fail the test here. The empty string returned alone would not do: may_read
// answers false to it, so a case expecting false would pass without having tested anything.
std::string stored_from_sddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(platform::wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    ADD_FAILURE() << "SDDL not accepted: " << sddl;
    return {};
  }
  std::string out = stored_form(sd);
  // The conversion allocates the descriptor with LocalAlloc; the text has been copied out of it by
  // now.
  LocalFree(sd);
  return out;
}

// Reverses stored_of: it skips the three characters "sd:" and reads the digits in pairs. It is
// meant for text made by stored_of and does not check it.
std::vector<unsigned char> bytes_of(const std::string& stored) {
  std::vector<unsigned char> out;
  for (size_t i = 3; i + 1 < stored.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(stored.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads a little-endian number, so f0 ff 00 00 gives 0xfff0, or 65520. The top byte is cast before
// its shift, since a promoted int would overflow from 0x80 on. The caller must make sure that at +
// 3 lies inside the bytes.
uint32_t u32_at(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// Windows derives such a SID from a SHA-1 hash of the upper-cased service name, so the service
// need not be installed and the spelling's case does not matter. The published SID is a fixed
// answer that the code under test has no part in.
TEST(ServiceAccount, SidFollowsFromTheNameAlone) {
  // The system's installer account is such a service account, with a published SID.
  EXPECT_EQ(platform::service_sid("TrustedInstaller"),
            "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(platform::service_sid("trustedinstaller"), platform::service_sid("TrustedInstaller"));
  const std::string ours = platform::service_sid("KestrelynxProService");
  EXPECT_EQ(ours.rfind("S-1-5-80-", 0), 0u);
  EXPECT_NE(ours, platform::service_sid("KxTestService"));
  EXPECT_EQ(platform::service_account("KestrelynxProService"), "NT SERVICE\\KestrelynxProService");
}

TEST(ServiceAccount, OnlyAdministratorsTheSystemAndTheServiceMayChangeTheProgram) {
  const std::string service = platform::service_sid("KestrelynxProService");
  // Only the service's SID is passed in. The system, the administrators and the installer account
  // that owns the first case must therefore come from trusted_writers itself.
  const auto trusted = platform::trusted_writers({service});
  // The count is of accounts, not entries: users with two entries count once. An owner counts too,
  // because Windows lets an owner rewrite the access list, so a foreign owner plus writable users
  // gives 2. In SDDL, WD means "change the rights" in the rights field but "everyone" in the
  // account field; the cases use both.
  struct Case {
    const char* why;
    std::string sddl;
    size_t foreign;  // how many others may change it
  } cases[] = {
      {"as under Program Files", "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
                                 "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)", 0},
      {"the service's own account may modify", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OICI;0x1301bf;;;" + service + ")", 0},
      {"users may add files", "O:BAD:(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;FA;;;SY)(A;;0x4;;;BU)", 1},
      {"users may modify", "O:BAD:(A;;FA;;;BA)(A;OICI;0x1301bf;;;BU)", 1},
      {"everyone may write", "O:BAD:(A;;FA;;;BA)(A;;FW;;;WD)", 1},
      {"authenticated users may delete", "O:BAD:(A;;FA;;;BA)(A;;SD;;;AU)", 1},
      {"users may change the rights", "O:BAD:(A;;FA;;;BA)(A;;WD;;;BU)", 1},
      {"users may take it over", "O:BAD:(A;;FA;;;BA)(A;;WO;;;BU)", 1},
      {"users have generic all", "O:BAD:(A;;GA;;;BU)", 1},
      {"owned by the users group", "O:BUD:(A;;FA;;;BA)", 1},
      {"owned by a user and writable by users", "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;BA)(A;;FA;;;BU)", 2},
      {"an entry only for what is created below", "O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", 0},
      {"read and run only", "O:BAD:(A;;FA;;;BA)(A;;FRFX;;;WD)", 0},
      {"a denial does not widen anything", "O:BAD:(D;;FA;;;BU)(A;;FA;;;BA)", 0},
      {"no access list at all", "O:BA", 1},
  };
  for (const auto& c : cases) {
    auto others = platform::foreign_writers(c.sddl, trusted);
    EXPECT_EQ(others.size(), c.foreign) << c.why << ": " << ::testing::PrintToString(others);
  }
  // An unreadable descriptor has to throw, since an empty list would read as "nobody else may
  // change it".
  EXPECT_THROW(platform::foreign_writers("kein SDDL", trusted), std::runtime_error);
}

// The folder already exists with a planted file when it is made private. Tightening the rights is
// not enough: what was put there earlier must go, while the folder itself remains.
TEST(PrivateStaging, OnlyOwnAccountSystemAndAdministrators) {
  const fs::path d = fresh_dir("stage");
  const fs::path staging = d / "update-staging";
  fs::create_directories(staging);
  // The stream is a temporary and closes at the end of this statement; an open handle could keep
  // the file from being deleted.
  std::ofstream(staging / "untergeschoben.exe") << "fremd";
  platform::make_private_folder(staging);
  EXPECT_FALSE(fs::exists(staging / "untergeschoben.exe"));
  EXPECT_TRUE(fs::is_directory(staging));
  // Wine shows the Unix mode, not the access list given at creation.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports this function, so finding it tells Wine from Windows.
  if (!(ntdll && GetProcAddress(ntdll, "wine_get_version"))) {
    const std::string sddl = platform::security_of(staging);
    EXPECT_NE(sddl.find("D:P"), std::string::npos) << sddl;  // nothing inherited from above
    // The account is the last field of an entry, hence the closing bracket: no entry may name the
    // users, everyone or the authenticated users.
    for (const char* other : {";BU)", ";WD)", ";AU)"}) EXPECT_EQ(sddl.find(other), std::string::npos) << sddl;
  }
  fs::remove_all(d);
}

// The callback runs in the middle of the copy, which is the moment when the lock on the source
// must hold. It tries to write, rename and delete the package and only records the error codes;
// they are judged after the copy has ended.
TEST(PrivateStaging, NobodyWritesRenamesOrDeletesThePackageWhileItIsCopied) {
  const fs::path d = fresh_dir("locked");
  const fs::path package = d / "Kestrelynx-Pro-2.11.exe";
  // 3 << 20 is 3,145,728 bytes, the size expected below both as the return value and on disk.
  std::ofstream(package, std::ios::binary) << std::string(3 << 20, 'k');
  int chunks = 0;
  DWORD write_error = 0, move_error = 0, delete_error = 0;
  const auto size = platform::copy_from_locked(package, d / "neu.exe", [&](const char*, size_t) {
    // One attempt is enough. If the callback were not called at all, the codes would stay 0 and
    // the checks below would fail.
    if (++chunks != 1) return;
    // This open shares everything, so that a refusal can only come from what the copy forbids.
    // Without FILE_SHARE_READ it would collide with any open reader and prove nothing.
    HANDLE w = CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    write_error = w == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    move_error = MoveFileW(package.c_str(), (d / "anders.exe").c_str()) ? 0 : GetLastError();
    delete_error = DeleteFileW(package.c_str()) ? 0 : GetLastError();
  });
  EXPECT_EQ(size, 3u << 20);
  EXPECT_EQ(write_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_NE(move_error, 0u);
  EXPECT_NE(delete_error, 0u);
  EXPECT_TRUE(fs::exists(package));
  EXPECT_EQ(fs::file_size(d / "neu.exe"), 3u << 20);
  EXPECT_EQ(fs::last_write_time(d / "neu.exe"), fs::last_write_time(package));

  // A package another program holds open for writing is not read at all.
  HANDLE writer = CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The writer lets others read, so a plain reader that tolerates writers would get in. The copy
  // has to refuse because it does not share writing.
  EXPECT_THROW(platform::copy_from_locked(package, d / "zwei.exe", [](const char*, size_t) {}), std::runtime_error);
  CloseHandle(writer);
  // The refusal must come without leaving a target behind, not even an empty one.
  EXPECT_FALSE(fs::exists(d / "zwei.exe"));
  fs::remove_all(d);
}

// Who may read a file, as the team index trims hits by it. Everything here is answered the
// same by Windows and by Wine for an ordinary, non-SYSTEM test user.
TEST(ReadRights, DescriptorsAreJudgedForThisUser) {
  // Put into the cases that grant or deny by name, so they hold for whichever account runs the
  // test.
  const std::string me = platform::own_account_sid();
  // Reading a file takes the whole mask 0x120089. 0x1 from one entry and 0x120088 from another add
  // up to it, while 0x100089 lacks 0x20000, the right to read the descriptor, and is refused.
  // Entries count in their order, so an earlier denial beats a later grant. Without owner or group
  // the answer is no, even if the list admits everyone.
  struct Case {
    const char* why;
    std::string sddl;
    bool readable;
  } cases[] = {
      {"everyone may read", "O:SYG:SYD:(A;;FR;;;WD)", true},
      {"generic read means the file's read rights", "O:SYG:SYD:(A;;GR;;;WD)", true},
      {"read put together from two entries", "O:SYG:SYD:(A;;0x1;;;WD)(A;;0x120088;;;AU)", true},
      {"the user by name", "O:SYG:SYD:(A;;FR;;;" + me + ")", true},
      {"a denial for someone else", "O:SYG:SYD:(D;;FR;;;SY)(A;;FR;;;WD)", true},
      {"no access list: unprotected", "O:SYG:SY", true},
      {"a denial before the grant", "O:SYG:SYD:(D;;FR;;;WD)(A;;FA;;;WD)", false},
      {"the user denied by name", "O:SYG:SYD:(D;;FR;;;" + me + ")(A;;FA;;;WD)", false},
      {"the system only", "O:SYG:SYD:(A;;FA;;;SY)", false},
      {"an empty access list", "O:SYG:SYD:", false},
      {"owning is not reading", "O:" + me + "G:SYD:(A;;FA;;;SY)", false},
      {"data and attributes, not the rights", "O:SYG:SYD:(A;;0x100089;;;WD)", false},
      {"only for what is created below", "O:SYG:SYD:(A;OICIIO;FR;;;WD)", false},
      {"another user", "O:SYG:SYD:(A;;FR;;;S-1-5-21-1-2-3-1001)", false},
      {"neither owner nor group", "D:(A;;FR;;;WD)", false},
      {"no group", "O:SYD:(A;;FR;;;WD)", false},
  };
  for (const auto& c : cases) {
    const std::string stored = stored_from_sddl(c.sddl);
    EXPECT_EQ(platform::may_read(stored), c.readable) << c.why << ": " << c.sddl;
  }

  // A null access list (not an empty one) opens the file to everyone. Built by hand: Wine's
  // SDDL reader makes "D:NO_ACCESS_CONTROL" an empty list.
  PSID system = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &system));
  // An absolute descriptor only points to its parts, so the SID must live until stored_form has
  // copied everything.
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&absolute, system, FALSE);
  SetSecurityDescriptorGroup(&absolute, system, FALSE);
  // TRUE with a null pointer says that a list is present and null, which grants everything. FALSE
  // would say there is no list, as in the case without "D:" above.
  SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE);
  const std::string null_dacl = stored_form(&absolute);
  LocalFree(system);
  // Separates a failed conversion from a wrong judgement, as an empty text would also be answered
  // with false.
  ASSERT_FALSE(null_dacl.empty());
  EXPECT_TRUE(platform::may_read(null_dacl));
}

TEST(ReadRights, DamagedOrForeignTextIsClosed) {
  const std::string good = stored_from_sddl("O:SYG:SYD:(A;;FR;;;WD)");
  // The undamaged text must be readable, or the refusals below would prove nothing.
  ASSERT_TRUE(platform::may_read(good));
  const std::string upper_head = "SD:" + good.substr(3);
  // Each text must be answered with false, not an exception: other forms, a prefix in capitals, an
  // odd number of digits and a digit that is not hex.
  for (const std::string& text :
       {std::string(), std::string("sd:"), std::string("sd:zz"), std::string("posix:0:0:644"),
        std::string("posix:0:0:644/0:0:644"), upper_head, good + "0", good.substr(0, 3) + "g" + good.substr(4)})
    EXPECT_FALSE(platform::may_read(text)) << text;
  // Cut off anywhere, it ends inside one of its parts.
  for (size_t n = 3; n < good.size(); n += 2) EXPECT_FALSE(platform::may_read(good.substr(0, n))) << n;

  // Offsets and sizes inside that point past the bytes; where the parts lie is read from
  // the descriptor, as Windows and Wine lay them out differently.
  const std::vector<unsigned char> bytes = bytes_of(good);
  // A self-relative descriptor keeps its control bits at byte 2, the owner's offset at 4 and the
  // access list's offset at 16.
  const size_t owner = u32_at(bytes, 4), dacl = u32_at(bytes, 16);
  // The damages below write up to byte dacl + 11, and these checks keep those writes inside the
  // copy.
  ASSERT_LT(owner + 8, bytes.size());
  ASSERT_LT(dacl + 12, bytes.size());
  // Inside the access list its size lies at +2, the number of entries at +4 and the first entry at
  // +8, with its own size at +10. The values are little-endian: ff 7f claims 32767 bytes. A SID's
  // number of parts is its second byte; 15 is the highest allowed, so the number alone is no
  // reason to refuse, but it claims 8 + 15 * 4 = 68 bytes where S-1-5-18 has 12.
  struct Damage {
    const char* why;
    size_t at;
    std::vector<unsigned char> put;
  } damages[] = {
      {"owner beyond the end", 4, {0xf0, 0xff, 0, 0}},
      {"access list beyond the end", 16, {0xf0, 0xff, 0, 0}},
      {"access list larger than the bytes", dacl + 2, {0xff, 0x7f}},
      {"more entries than the list holds", dacl + 4, {9, 0}},
      {"an entry larger than the list", dacl + 8 + 2, {0xfc, 0x7f}},
      {"the owner with more parts than given", owner + 1, {15}},
      {"no longer self-relative", 2, {0x04, 0x00}},
  };
  for (const auto& d : damages) {
    // Each damage goes into a fresh copy and keeps the length, so just one thing is wrong at a
    // time and the total size gives nothing away.
    std::vector<unsigned char> damaged = bytes;
    std::copy(d.put.begin(), d.put.end(), damaged.begin() + static_cast<std::ptrdiff_t>(d.at));
    EXPECT_FALSE(platform::may_read(stored_of(damaged))) << d.why;
  }
}

TEST(ReadRights, AThreadActingForSomeoneIsJudgedAsThem) {
  // Read access comes from the authenticated users alone, so losing that one group has to change
  // the answer.
  const std::string authenticated = stored_from_sddl("O:SYG:SYD:(A;;FR;;;AU)");
  ASSERT_TRUE(platform::may_read(authenticated));
  HANDLE own = nullptr;
  // CreateRestrictedToken needs TOKEN_DUPLICATE on the token it starts from.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own));
  PSID au = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-11", &au));
  // Names the group to be disabled in the new token; it can then no longer grant anything.
  SID_AND_ATTRIBUTES disabled{au, 0};
  HANDLE narrower = nullptr;
  // The result is kept and asserted later, because a failing ASSERT leaves the function at once
  // and would skip the two releases.
  const BOOL made = CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, &narrower);
  LocalFree(au);
  CloseHandle(own);
  ASSERT_TRUE(made) << GetLastError();
  // From here to RevertToSelf this thread acts under the narrower token. The answers are only
  // stored meanwhile, so that no check can leave the function while still impersonating.
  ASSERT_TRUE(ImpersonateLoggedOnUser(narrower)) << GetLastError();
  // The group only denies now; Wine does not apply such a group to denials, so only its
  // missing grant is asked here.
  const bool as_them = platform::may_read(authenticated);
  bool elsewhere = false;
  // A new thread starts under the process's own token. It is joined before RevertToSelf, so both
  // answers come from the time of the impersonation.
  std::thread([&] { elsewhere = platform::may_read(authenticated); }).join();
  RevertToSelf();
  CloseHandle(narrower);
  EXPECT_FALSE(as_them);
  EXPECT_TRUE(elsewhere);  // impersonation is the thread's own
  EXPECT_TRUE(platform::may_read(authenticated));
}

TEST(ReadRights, AFilesOwnDescriptorByEveryFormOfItsPath) {
  const fs::path d = fresh_dir("rights");
  const fs::path file = d / platform::u8path("Prüfbericht.pdf");
  std::ofstream(file) << "%PDF";
  platform::AccessReader reader;
  const std::string stored = reader.descriptor(file);
  ASSERT_EQ(stored.rfind("sd:", 0), 0u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 3), std::string::npos) << stored;
  // The prefix has three characters and each byte two digits, so a whole text has an odd length:
  // 72 bytes would give 147.
  EXPECT_EQ(stored.size() % 2, 1u);
  EXPECT_TRUE(platform::may_read(stored));

  // The long form skips the system's clean-up of the path, so it must be done before.
  const fs::path before = fs::current_path();
  fs::current_path(d);
  std::string by_relative;
  // An exception must not skip the way back to the old working folder: Windows does not delete a
  // folder that is a process's current one, and later tests would run in it.
  try {
    by_relative = reader.descriptor(file.filename());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  fs::current_path(before);
  EXPECT_EQ(by_relative, stored);
  // The folder "neu" does not exist, so the ".." has to be resolved in the text of the path; the
  // slashes need turning as well.
  EXPECT_EQ(reader.descriptor(platform::u8path(platform::u8text(d) + "/neu/../Prüfbericht.pdf")), stored);
  // A path already in the long form must not be given the prefix a second time.
  EXPECT_EQ(reader.descriptor(fs::path(L"\\\\?\\" + file.wstring())), stored);

  // Deeper than the old 260-character limit; made and removed through the long form, as
  // the system (and the C++ library) refuse such paths otherwise.
  struct Deep {
    // In order of creation, the deepest last.
    std::vector<std::wstring> made;
    // Goes backwards, because a folder must be empty before it can be removed. RemoveDirectoryW
    // fails on the file, which DeleteFileW then takes. The list is cleared, so a second call does
    // nothing.
    void remove() {
      for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (!RemoveDirectoryW(it->c_str())) DeleteFileW(it->c_str());
      made.clear();
    }
    // Also cleans up when a failing ASSERT leaves the test early.
    ~Deep() { remove(); }
  } deep;
  std::wstring name = L"\\\\?\\" + d.wstring();
  for (wchar_t c : {L'a', L'b', L'c', L'd', L'e'}) {
    // Five levels of a separator and 60 letters make 305 characters on top of the temporary
    // folder, well past the limit.
    name += L"\\" + std::wstring(60, c);
    ASSERT_TRUE(CreateDirectoryW(name.c_str(), nullptr)) << GetLastError();
    deep.made.push_back(name);
  }
  name += L"\\bericht.pdf";
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  deep.made.push_back(name);
  // Drops the four characters of the long-form prefix: the reader gets an ordinary path and has to
  // cope with its length itself.
  const fs::path deep_path(name.substr(4));
  ASSERT_GT(deep_path.native().size(), 300u);
  EXPECT_TRUE(platform::may_read(reader.descriptor(deep_path)));

  // A folder on the way is missing, not just the file, hence "path not found". The category is
  // checked too, as the same number means something else as an errno value.
  try {
    reader.descriptor(d / "fehlt" / "weg.pdf");
    ADD_FAILURE() << "no error for a missing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::system_category());
    EXPECT_EQ(e.code().value(), ERROR_PATH_NOT_FOUND);
  }

  // A file closed to everybody but the system: the access list is part of what is read.
  PSECURITY_DESCRIPTOR closed = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &closed, nullptr));
  const fs::path secret = d / "geheim.pdf";
  std::ofstream(secret) << "%PDF";
  // Replaces only the access list; the owner stays as it was.
  ASSERT_TRUE(SetFileSecurityW(secret.c_str(), DACL_SECURITY_INFORMATION, closed)) << GetLastError();
  LocalFree(closed);
  // The descriptor can still be fetched, because Windows lets an owner read it whatever the list
  // says. The file's contents stay closed, so the answer is no.
  EXPECT_FALSE(platform::may_read(reader.descriptor(secret)));
  // The owner may still give the rights back, so that the folder can go.
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
  SetFileSecurityW(secret.c_str(), DACL_SECURITY_INFORMATION, open);
  LocalFree(open);

  // Called by hand, as the destructor would run only after remove_all, which cannot handle paths
  // of this depth.
  deep.remove();
  fs::remove_all(d);
}

// Authenticode as the system's trust provider judges it. The fixtures are signed by
// tests/windows/make_signed_fixtures.sh (scripts/test-windows names their folder); their
// two self-signed publishers are made trusted roots of this machine for the test, as a
// company's code-signing authority would be.
TEST(CodeSignatures, ValidSignersAreNamedAndAChangedFileIsNot) {
  const char* dir_env = std::getenv("KX_SIGNED_FIXTURES");
  if (!dir_env || !*dir_env) GTEST_SKIP() << "KX_SIGNED_FIXTURES is not set (scripts/test-windows sets it)";
  const std::filesystem::path dir = kx::platform::u8path(dir_env);
  // Changing the machine's root store takes administrator rights.
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  ASSERT_NE(root, nullptr);
  for (const char* who : {"a.pem", "b.pem"}) {
    std::ifstream in(dir / who, std::ios::binary);
    // The extra brackets around the first argument keep the line from being read as a function
    // declaration.
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    // The first call only asks for the decoded size, the second decodes. A length of 0 means the
    // text ends at its zero byte.
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
    std::vector<BYTE> der(size);
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr));
    // Replacing an existing entry lets the test run again on a machine that already holds these
    // certificates.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  }
  CertCloseStore(root, 0);

  using State = kx::platform::CodeSignature::State;
  // A file without a signature has a state of its own, apart from Invalid, which stands for a
  // signature that does not hold.
  EXPECT_EQ(kx::platform::code_signature(dir / "unsigned.exe").state, State::Unsigned);
  const auto a = kx::platform::code_signature(dir / "signed_a.exe");
  const auto b = kx::platform::code_signature(dir / "signed_b.exe");
  // The trust provider's reason is printed on failure, since the state alone does not tell why a
  // signature was refused.
  ASSERT_EQ(a.state, State::Valid) << a.reason;
  ASSERT_EQ(b.state, State::Valid) << b.reason;
  EXPECT_NE(a.publisher.find("Kestrelynx Testherausgeber"), std::string::npos) << a.publisher;
  EXPECT_NE(b.publisher.find("Fremder Herausgeber"), std::string::npos) << b.publisher;
  // Both signers are trusted here, so only the publisher's name can tell one from the other.
  EXPECT_NE(a.publisher, b.publisher);
  const auto changed = kx::platform::code_signature(dir / "tampered_a.exe");
  // The changed file must come out as Invalid; neither Valid nor Unsigned will do.
  EXPECT_EQ(changed.state, State::Invalid) << changed.publisher;
}
