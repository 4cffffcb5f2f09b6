// Who may change what the service runs, under Windows' own security API (Wine in CI).
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/staging.h"
#include "platform/u8path.h"
#include "platform/win_text.h"

namespace fs = std::filesystem;
using namespace kx;

namespace {

fs::path fresh_dir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("kxsec-" + tag + "-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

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
  const auto trusted = platform::trusted_writers({service});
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
  EXPECT_THROW(platform::foreign_writers("kein SDDL", trusted), std::runtime_error);
}

TEST(PrivateStaging, OnlyOwnAccountSystemAndAdministrators) {
  const fs::path d = fresh_dir("stage");
  const fs::path staging = d / "update-staging";
  fs::create_directories(staging);
  std::ofstream(staging / "untergeschoben.exe") << "fremd";
  platform::make_private_folder(staging);
  EXPECT_FALSE(fs::exists(staging / "untergeschoben.exe"));
  EXPECT_TRUE(fs::is_directory(staging));
  // Wine shows the Unix mode, not the access list given at creation.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!(ntdll && GetProcAddress(ntdll, "wine_get_version"))) {
    const std::string sddl = platform::security_of(staging);
    EXPECT_NE(sddl.find("D:P"), std::string::npos) << sddl;  // nothing inherited from above
    for (const char* other : {";BU)", ";WD)", ";AU)"}) EXPECT_EQ(sddl.find(other), std::string::npos) << sddl;
  }
  fs::remove_all(d);
}

TEST(PrivateStaging, NobodyWritesRenamesOrDeletesThePackageWhileItIsCopied) {
  const fs::path d = fresh_dir("locked");
  const fs::path package = d / "Kestrelynx-Pro-2.11.exe";
  std::ofstream(package, std::ios::binary) << std::string(3 << 20, 'k');
  int chunks = 0;
  DWORD write_error = 0, move_error = 0, delete_error = 0;
  const auto size = platform::copy_from_locked(package, d / "neu.exe", [&](const char*, size_t) {
    if (++chunks != 1) return;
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
  EXPECT_THROW(platform::copy_from_locked(package, d / "zwei.exe", [](const char*, size_t) {}), std::runtime_error);
  CloseHandle(writer);
  EXPECT_FALSE(fs::exists(d / "zwei.exe"));
  fs::remove_all(d);
}
