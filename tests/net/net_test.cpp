#include <gtest/gtest.h>

#include <thread>

#include "net/network_paths.h"
#include "net/shares.h"
#include "platform/network.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using namespace kx::net;
using kx::testkit::TempDir;

TEST(NetworkPaths, CanonicalFormsAndKeys) {
  EXPECT_EQ(canonical_network_path("\\\\Server\\Share\\Dir\\"), "\\\\server\\share\\dir");
  EXPECT_EQ(canonical_network_path("C:\\Data\\"), "c:\\data");
  EXPECT_EQ(canonical_network_path("C:\\"), "c:");
  EXPECT_EQ(canonical_network_path(""), "");
  EXPECT_EQ(canonical_network_path("//Server/Share/A/../B"), "\\\\server\\share\\b");
  EXPECT_EQ(canonical_network_path("\\\\srv\\Straße"), "\\\\srv\\strasse");  // full case folding

  EXPECT_EQ(network_server_key("\\\\Srv\\A\\b"), "\\\\srv");
  EXPECT_EQ(network_share_key("\\\\Srv\\A\\b"), "\\\\srv\\a");
  EXPECT_FALSE(network_share_key("\\\\srv"));
  EXPECT_FALSE(network_server_key("C:\\Data"));
  EXPECT_FALSE(network_share_key("C:\\Data"));

  EXPECT_EQ(unc_share_root("//Srv/Share/x"), "\\\\Srv\\Share");
  EXPECT_FALSE(unc_share_root("\\\\Srv"));
  EXPECT_FALSE(unc_share_root("C:\\x"));

  EXPECT_TRUE(is_network_path("\\\\srv\\share"));
  EXPECT_TRUE(is_network_path("//srv/share"));
  EXPECT_FALSE(is_network_path("daten\\x"));
  EXPECT_FALSE(is_network_path("/home/anna"));

  EXPECT_EQ(mapped_drive_to_unc("//Srv/Share/a/./b/"), "\\\\Srv\\Share\\a\\b");
  EXPECT_EQ(mapped_drive_to_unc("D:/Daten//x"), "D:\\Daten\\x");  // not mapped off Windows
  EXPECT_EQ(mapped_drive_to_unc("\\\\srv\\share\\"), "\\\\srv\\share\\");
}

#ifdef _WIN32
TEST(Shares, SecretsProtectedForTheServiceAndPathsWithoutAShare) {
  EXPECT_EQ(protect_service_secret(""), "");
  const std::string blob = protect_service_secret("Geheimnis äöü");
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(unprotect_service_secret(blob), "Geheimnis äöü");
  EXPECT_EQ(unprotect_service_secret("%%%kein base64"), "");
  // Only UTF-8 passwords go in, and only UTF-8 comes out.
  EXPECT_EQ(protect_service_secret("Geheim\xff\xfe"), "");
  const auto raw = kx::platform::protect_local_machine("Geheim\xe4");  // an ANSI ä
  ASSERT_TRUE(raw);
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < raw->size(); i += 3) {
    unsigned v = static_cast<unsigned char>((*raw)[i]) << 16;
    if (i + 1 < raw->size()) v |= static_cast<unsigned char>((*raw)[i + 1]) << 8;
    if (i + 2 < raw->size()) v |= static_cast<unsigned char>((*raw)[i + 2]);
    b64 += digits[(v >> 18) & 63];
    b64 += digits[(v >> 12) & 63];
    b64 += i + 1 < raw->size() ? digits[(v >> 6) & 63] : '=';
    b64 += i + 2 < raw->size() ? digits[v & 63] : '=';
  }
  EXPECT_EQ(unprotect_service_secret(b64), "");
  // Nothing to connect: a local folder and a server without a share.
  EXPECT_EQ(connect_unc_path("C:\\Daten"), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(connect_unc_path("\\\\nur-server"), (std::pair<bool, std::string>{true, ""}));
}
#else
TEST(Shares, SecretsAndConnectionsOffWindows) {
  EXPECT_EQ(protect_service_secret(""), "");
  EXPECT_EQ(protect_service_secret("Geheimnis äöü"), "");  // never stored in the clear
  EXPECT_EQ(unprotect_service_secret("%%%kein base64"), "");
  EXPECT_EQ(connect_unc_path("/home"), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(connect_unc_path("\\\\nur-server"), (std::pair<bool, std::string>{true, ""}));
}
#endif

TEST(Shares, TheSystemsAnswerToAConnectionBecomesItsGermanMessage) {
  using R = std::pair<bool, std::string>;
  const std::string share = "\\\\srv\\Akten";
  const struct {
    unsigned long rc;
    R want;
  } cases[] = {
      {0, {true, ""}},
      {85, {true, ""}},  // connected already
      {1219, {false, "Für diesen Server besteht bereits eine Verbindung mit anderen Zugangsdaten (Windows-Fehler 1219)."}},
      {53, {false, "Netzwerkverbindung zu \\\\srv\\Akten fehlgeschlagen (Windows-Fehler 53)."}},
      {1326, {false, "Netzwerkverbindung zu \\\\srv\\Akten fehlgeschlagen (Windows-Fehler 1326)."}},
  };
  for (const auto& c : cases) EXPECT_EQ(net::share_connection_result(share, c.rc), c.want) << c.rc;
}

TEST(Probe, AnswersWithinTheTimeLimit) {
  TempDir d;
  // A generous limit: a busy machine (Wine, a build beside it) may take seconds to start the
  // probe's thread, and these two answers are about what is found, not how fast.
  EXPECT_EQ(probe_index_root(d.path().string(), 60.0), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(probe_index_root((d / "fehlt").string(), 60.0),
            (std::pair<bool, std::string>{false, "Ordner nicht erreichbar"}));

  // A check that hangs: the caller gets its answer right after the time-out; the
  // abandoned thread finishes later without touching anything of the caller's.
  auto hang = [](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::pair<bool, std::string>{true, ""};
  };
  auto start = std::chrono::steady_clock::now();
  auto r = probe_index_root_with("\\\\srv\\share", 0.3, hang);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, (std::pair<bool, std::string>{false, "Zeitüberschreitung nach 0.3 s"}));
  EXPECT_LT(took, std::chrono::milliseconds(1200));
  EXPECT_EQ(probe_index_root_with("x", 0.1, hang).second, "Zeitüberschreitung nach 0.1 s");  // waits at least 0.2 s
  EXPECT_EQ(probe_index_root_with("x", 2.5,
                                  [](const std::string&) -> std::pair<bool, std::string> {
                                    throw std::runtime_error("Zugriff verweigert");
                                  }),
            (std::pair<bool, std::string>{false, "Zugriff verweigert"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // let the abandoned threads end
}
