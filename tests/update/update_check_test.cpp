/*
 * Tests the client side of an update, first the small value functions and then the whole path
 * against a local HTTPS server: checking the signed manifest, downloading the package, and
 * validating the request that is handed to the service. The UpdateServer fixture writes manifest
 * and signature where the server serves them, and the code under test fetches them through an
 * Endpoint. Every publish replaces the manifest before it, so within a test the order of
 * publishing and checking matters. Results are compared as status texts or exception messages,
 * because these show which check spoke.
 */
#include <gtest/gtest.h>

#include "platform/child.h"
#include "tests/support/https_server.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/release_signer.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "update/installer.h"
#include "update/update_check.h"

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace kx;
using namespace kx::update;
using kx::testkit::TempDir;
namespace fs = std::filesystem;

TEST(UpdateValues, VersionsCompareByFourNumbers) {
  using T = std::array<long long, 4>;
  EXPECT_EQ(_version_tuple("2.10.6"), (T{2, 10, 6, 0}));
  EXPECT_EQ(_version_tuple(" v2.10.7 "), (T{2, 10, 7, 0}));
  // Leading v letters are dropped in either case and more than once; missing parts count as 0.
  EXPECT_EQ(_version_tuple("Vv2.11"), (T{2, 11, 0, 0}));
  // The digits of a part are joined whatever stands between them, so "6-beta1" gives 61.
  EXPECT_EQ(_version_tuple("2.10.6-beta1"), (T{2, 10, 61, 0}));
  EXPECT_EQ(_version_tuple("1.2.3.4.5"), (T{1, 2, 3, 4}));
  // Text without digits becomes all zeros, which is not newer than an installed version.
  // ManifestOutcomes relies on this for its release "neu".
  EXPECT_EQ(_version_tuple("neu"), (T{0, 0, 0, 0}));
  EXPECT_GT(_version_tuple("2.10.6.1"), _version_tuple("2.10.6"));
  EXPECT_GT(_version_tuple("2.11"), _version_tuple("2.10.6"));
}

TEST(UpdateValues, DownloadAddressesStayUnderTheBase) {
  const std::string base = "https://host.example/update/";
  EXPECT_EQ(_safe_update_url("Kestrelynx-Pro-2.11.exe", base), "https://host.example/update/Kestrelynx-Pro-2.11.exe");
  // The name is encoded byte by byte from UTF-8: the blank becomes %20 and ä, two bytes, becomes
  // %C3%A4.
  EXPECT_EQ(_safe_update_url("Neue Version ä.exe", base), "https://host.example/update/Neue%20Version%20%C3%A4.exe");
  // Left as they are, ? and # would begin a query and a fragment, and the server would be asked
  // for "a" alone.
  EXPECT_EQ(_safe_update_url("a?b#c.exe", base), "https://host.example/update/a%3Fb%23c.exe");
  // A name has to be a single path component. Separators of both kinds, dot names, a drive prefix
  // and the empty name are refused instead of encoded, even where the name would stay below the
  // base.
  for (const char* bad : {"sub/Kestrelynx-Pro-2.11.exe", "..\\Kestrelynx-Pro-2.11.exe", "..", ".", "", "C:evil.exe",
                          "/abs.exe", "x/"}) {
    try {
      _safe_update_url(bad, base);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kBadFileName) << bad;
    }
  }
}

TEST(UpdateValues, DigestsHaveOneCanonicalForm) {
  const std::string hex(64, 'a');
  // No digest at all is not an error here. It comes back empty, and the download is what refuses
  // it.
  EXPECT_EQ(_normalize_sha256(""), "");
  EXPECT_EQ(_normalize_sha256("  "), "");
  EXPECT_EQ(_normalize_sha256(std::string(64, 'A')), hex);
  // The prefix is taken in any letter case and white space is dropped, also in the middle: 30 and
  // 34 digits make the 64.
  EXPECT_EQ(_normalize_sha256(" SHA256:" + hex.substr(0, 30) + " \t" + hex.substr(30)), hex);
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string("md5:abc")})
    EXPECT_THROW(_normalize_sha256(bad), std::runtime_error) << bad;
}

TEST(UpdateValues, InstallRoutesNeverRunUncheckedCode) {
  // The last flag decides first: when it is false, exe and msi both end in NotVerified. Otherwise
  // the extension chooses, in any letter case, and for an exe the first flag separates Service
  // from Elevated. A zip is not run even with both flags set.
  EXPECT_EQ(choose_route("a.exe", true, true), Route::Service);
  EXPECT_EQ(choose_route("a.EXE", false, true), Route::Elevated);
  EXPECT_EQ(choose_route("a.exe", true, false), Route::NotVerified);
  EXPECT_EQ(choose_route("a.msi", false, true), Route::Msi);
  EXPECT_EQ(choose_route("a.msi", false, false), Route::NotVerified);
  EXPECT_EQ(choose_route("a.zip", true, true), Route::FolderOnly);
  EXPECT_NE(route_message(Route::NotVerified).find("keine SHA-256-Prüfsumme"), std::string::npos);
  // Every argument is put in quotes. Inner quotes get a backslash, while a backslash that does not
  // stand before a quote stays single, as Windows programs expect when they split a command line.
  EXPECT_EQ(platform::quote_shell_args({"--apply-update", "12", "C:\\Pfad mit \"Zitat\"\\neu.exe"}),
            "\"--apply-update\" \"12\" \"C:\\Pfad mit \\\"Zitat\\\"\\neu.exe\"");
}

namespace {

// googletest builds a new fixture for each test, so server, key and folder start fresh and nothing
// published in one test is seen in another.
class UpdateServer : public ::testing::Test {
 protected:
  // Returns a new Endpoint on each call. Tests change their own copy, such as its keys or
  // authority file, without touching later checks.
  Endpoint ep() const { return server_.update_endpoint({key_.public_key()}); }
  // Publishes a manifest signed by the maker, its trusted comment made for `spec`.
  void manifest(const std::string& text, const testkit::ReleaseSpec& spec = {}) const {
    // The text is signed exactly as given, even when it is not a manifest. A malformed text thus
    // gets past the signature check and reaches the parser.
    server_.put("update.json", text);
    server_.put("update.json.minisig", key_.sign(text, testkit::trusted_comment(spec)));
  }
  void publish(const testkit::ReleaseSpec& spec) const { manifest(testkit::manifest_json(spec), spec); }
  static testkit::ReleaseSpec release(const std::string& version, const std::string& file = "K.exe",
                                      const std::string& sha = std::string(64, 'a'), uint64_t size = 300000) {
    // The default digest is well formed but belongs to no package here, so it serves only tests
    // that do not download. The default size is that of package().
    testkit::ReleaseSpec r;
    r.version = version;
    r.file = file;
    r.sha256 = sha;
    r.size = size;
    return r;
  }
  // A signed manifest with members of its own besides the required ones.
  void publish_with(const testkit::ReleaseSpec& spec, const nlohmann::json& more) const {
    // Parsing and dumping may change the bytes, so the signature has to be made afterwards, from
    // the dumped text.
    nlohmann::json j = nlohmann::json::parse(testkit::manifest_json(spec));
    for (auto& [k, v] : more.items()) j[k] = v;
    manifest(j.dump(), spec);
  }
  static std::string package(size_t size = 300000) {
    std::string s(size, '\0');
    // Gives the same bytes on every call (3, 10, 17 ...). The default size is above 262144, so
    // that a download reports more than one step.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
  }
  size_t parts() const {
    size_t n = 0;
    // The iterator would throw on a missing folder.
    if (fs::exists(dir_.path()))
      for (auto& e : fs::recursive_directory_iterator(dir_.path()))
        if (e.path().extension() == ".part") ++n;
    return n;
  }
  testkit::HttpsServer server_;
  testkit::ReleaseKey key_;
  TempDir dir_;
};

}  // namespace

TEST_F(UpdateServer, ManifestOutcomes) {
  // The required member is the number 1 here, not true, and still counts as set.
  publish_with(release("2.11"), {{"notes", "Neu"}, {"required", 1}});
  auto out = check_for_update(ep());
  EXPECT_EQ(out.status, "Neue Version 2.11 verfügbar. Installiert: 2.10.6.\n\nNeu\n\nDieses Update wurde als erforderlich markiert.");
  ASSERT_TRUE(out.offer);
  EXPECT_EQ(out.offer->size, 300000u);
  EXPECT_EQ(out.offer->sha256, std::string(64, 'a'));
  // The offer carries the manifest byte for byte as served, the form that the signature covers.
  EXPECT_EQ(out.offer->release.manifest, testkit::read_file(server_.www() / "update.json"));

  struct Case {
    testkit::ReleaseSpec spec;
    std::string status_start;
    bool offered;
  } cases[] = {
      {release("v2.10.7"), "Neue Version v2.10.7 verfügbar. Installiert: 2.10.6.", true},
      {release("2.10.6"), "Kestrelynx Pro ist aktuell. Installierte Version: 2.10.6", false},
      {release("neu"), "Kestrelynx Pro ist aktuell.", false},
      {release(""), "Das Update-Manifest enthält keine Versionsnummer.", false},
      {release("3.0", "../x.exe"), "Update verfügbar, aber das Manifest ist ungültig:\nUngültiger Dateiname im Update-Manifest.",
       false},
      {release("3.0", ""), "Update-Prüfung fehlgeschlagen:\nDie Update-Information nennt keine Datei.", false},
  };
  for (const auto& c : cases) {
    // Replaces manifest and signature together, so each case is judged by its own release only.
    publish(c.spec);
    out = check_for_update(ep());
    // rfind from position 0 can match only at the start: 0 means the status begins with the text,
    // anything else is npos.
    EXPECT_EQ(out.status.rfind(c.status_start, 0), 0u) << c.spec.version << " -> " << out.status;
    EXPECT_EQ(out.offer.has_value(), c.offered) << c.spec.version;
  }
  // The first text is valid JSON but no object, the second is no JSON. Both are properly signed
  // and end in the same message.
  for (const std::string text : {"[1, 2]", "{kaputt"}) {
    manifest(text);
    EXPECT_EQ(check_for_update(ep()).status, "Update-Prüfung fehlgeschlagen:\nUngültiges Update-Manifest.") << text;
  }
  // Blanks around the name are trimmed. The inner one stays in the file name and is encoded only
  // in the address.
  publish(release("2.11", " Mein Update.exe "));
  auto offer = check_for_update(ep()).offer;
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->file_name, "Mein Update.exe");
  EXPECT_EQ(offer->download_url, server_.url("/update/Mein%20Update.exe"));

  std::string req = server_.requests();
  EXPECT_NE(req.find("/update/update.json?_="), std::string::npos);
  EXPECT_NE(req.find("/update/update.json.minisig?_="), std::string::npos);
  EXPECT_NE(req.find("User-Agent: Kestrelynx-Pro/2.10.6 (Windows)"), std::string::npos);
  EXPECT_NE(req.find("Cache-Control: no-cache, no-store, max-age=0"), std::string::npos);
  EXPECT_NE(req.find("Pragma: no-cache"), std::string::npos);

  // Unsigned, or a build without keys: nothing is offered; without keys nothing is asked.
  fs::remove(server_.www() / "update.json.minisig");
  EXPECT_EQ(check_for_update(ep()).status, std::string("Update-Prüfung fehlgeschlagen:\n") + kUnsigned);
  Endpoint keyless = ep();
  keyless.keys.clear();
  // The length of the request log is noted before the check. If it has not grown afterwards, no
  // request was made.
  const size_t asked = server_.requests().size();
  out = check_for_update(keyless);
  EXPECT_EQ(out.status, "Updates sind in diesem Build nicht eingerichtet.");
  EXPECT_FALSE(out.offer);
  EXPECT_EQ(server_.requests().size(), asked);
}

TEST_F(UpdateServer, ManifestSizeCapAndTransportFailures) {
  std::string exact = testkit::manifest_json(release("9.0"));
  // JSON allows trailing blanks, so the manifest can be padded to exactly kManifestCap bytes and
  // still parse. The cap itself is accepted; one blank more, signed just as well, is too large.
  exact += std::string(kManifestCap - exact.size(), ' ');
  manifest(exact, release("9.0"));
  EXPECT_TRUE(check_for_update(ep()).offer);
  manifest(exact + " ", release("9.0"));
  EXPECT_EQ(check_for_update(ep()).status, "Update-Prüfung fehlgeschlagen:\nDas Update-Manifest ist zu groß.");

  Endpoint missing = ep();
  missing.manifest_url = server_.url("/update/fehlt.json");
  EXPECT_EQ(check_for_update(missing).status, "Update-Server antwortet mit HTTP 404.\n" + missing.manifest_url);

  // Our test authority is not trusted: the server counts as unreachable. Wine's TLS layer
  // leaves the check of the chain to its caller and accepts any certificate, so this can
  // only be shown on Linux and on real Windows.
  if (!testkit::under_wine()) {
    Endpoint untrusted = ep();
    untrusted.ca_file.clear();
    EXPECT_EQ(check_for_update(untrusted).status.rfind("Update-Server ist nicht erreichbar.\n", 0), 0u);
  }

  // The configured authority is the only one trusted (pinned), on Schannel too: the
  // server of another authority, which the system may well trust, is not the update host.
  {
    testkit::HttpsServer other;
    // The request still goes to server_. Only the authority file comes from the other server, so
    // the certificate chain cannot be completed.
    Endpoint pinned = ep();
    pinned.ca_file = other.ca_file().string();
    const std::string status = check_for_update(pinned).status;
    EXPECT_EQ(status.rfind("Update-Server ist nicht erreichbar.\n", 0), 0u) << status;
  }

  Endpoint closed = ep();
  // Normally nothing listens on port 1, so the connection is refused at once and the test need not
  // wait for a time-out.
  closed.manifest_url = "https://127.0.0.1:1/update/update.json";
  EXPECT_EQ(check_for_update(closed).status.rfind("Update-Server ist nicht erreichbar.\n", 0), 0u);

  // A server that goes quiet after it was reached has failed, not been unreachable.
  Endpoint stalled = ep();
  stalled.manifest_url = server_.url("/stall/update.json");
  EXPECT_EQ(check_for_update(stalled, 1).status.rfind("Update-Prüfung fehlgeschlagen:\n", 0), 0u);

#ifndef _WIN32
  // A host that takes the connection but never completes the handshake: the check's
  // time-out runs out while connecting.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address leaves the port at 0, which lets the system pick a free one. getsockname
  // reads it back in network byte order, hence the ntohs below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // There is no accept: the system completes the TCP connection from the backlog, but nobody
  // answers the TLS greeting.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Endpoint silent = ep();
  silent.manifest_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/update/update.json";
  const std::string status = check_for_update(silent, 1).status;
  EXPECT_EQ(status.rfind("Update-Server ist nicht erreichbar.\n", 0), 0u) << status;
  ::close(listener);
#endif
}

TEST_F(UpdateServer, DownloadVerifiesAndNeverLeavesPartialFiles) {
  const std::string bytes = package();
  server_.put("K.exe", bytes);
  TempDir tmp;
  // sha256_file wants a file, so the bytes are written to a folder of their own, apart from the
  // one that is searched for leftovers.
  const std::string digest = sha256_file([&] {
    testkit::write_file(tmp / "ref", bytes);
    return tmp / "ref";
  }());
  auto updates = dir_ / "updates";
  // The file name is K.exe whatever the path, so the server's special paths all lead to the same
  // target.
  auto offer_for = [&](const std::string& path, const std::string& sha) {
    Offer o;
    o.version = "2.11";
    o.file_name = "K.exe";
    o.download_url = server_.url(path);
    o.sha256 = sha;
    o.size = bytes.size();
    return o;
  };

  std::vector<std::pair<int64_t, int64_t>> steps;
  // The digest is passed with its prefix, which the download has to strip before comparing.
  auto target = download_update(ep(), offer_for("/update/K.exe", "SHA256:" + digest), updates,
                                [&](int64_t d, int64_t t) { steps.emplace_back(d, t); });
  EXPECT_EQ(target, updates / "K.exe");
  EXPECT_EQ(sha256_file(target), digest);
  ASSERT_EQ(steps.size(), 2u);  // 262144 + the rest
  EXPECT_EQ(steps[0], (std::pair<int64_t, int64_t>{262144, 300000}));
  EXPECT_EQ(steps[1], (std::pair<int64_t, int64_t>{300000, 300000}));
  // 262144 of 1048576 bytes is exactly 0.25, which prints as 0.2; 300000 gives 0.286 and so 0.3.
  EXPECT_EQ(download_status("2.11", 262144, 300000), "Version 2.11 wird heruntergeladen …  0.2 MB / 0.3 MB");
  fs::remove(target);

  // Wine's TLS layer does not see the server's closing notice, so a body that ends with
  // the connection reads as broken there.
  if (!testkit::under_wine()) {
    steps.clear();
    download_update(ep(), offer_for("/nolength/K.exe", digest), updates, [&](int64_t d, int64_t t) { steps.emplace_back(d, t); });
    // Without a length from the server the total is reported as 0, and download_status then leaves
    // out the second figure.
    EXPECT_EQ(steps.back(), (std::pair<int64_t, int64_t>{300000, 0}));  // total unknown
  }
  EXPECT_EQ(download_status("2.11", 300000, 0), "Version 2.11 wird heruntergeladen …  0.3 MB");
  // The failures below are judged by this file being absent, so it has to go first. Under Wine,
  // where the block above is skipped, removing a missing file does no harm.
  fs::remove(updates / "K.exe");

  // Blanks before the doctype must not hide the page. Its size and digest are wrong too, yet the
  // message names the HTML, so that check comes before the others.
  server_.put("page.exe", "  \n<!DOCTYPE html><html><body>Anmeldung</body></html>");
  struct Failure {
    // An empty message_start matches any text: those cases only require that the download throws,
    // because the wording depends on the transport.
    std::string path, sha, file, message_start;
    uint64_t size = 300000;
  } failures[] = {
      {"/update/K.exe", digest, "K.exe", kSizeDiffers, 299999},
      {"/update/K.exe", digest, "K.exe", kSizeDiffers, 300001},
      {"/update/K.exe", "", "K.exe", "Die Update-Information nennt keine SHA-256-Prüfsumme."},
      {"/update/K.exe", std::string(64, '0'), "K.exe", "SHA-256-Prüfsumme stimmt nicht überein. Der Download wurde verworfen.\n\nErwartet: 0000"},
      {"/update/K.exe", std::string(63, 'a'), "K.exe", kBadDigest},
      {"/update/page.exe", digest, "page.exe", kHtmlInsteadOfPackage},
      {"/update/page.exe", "", "page.exe", kHtmlInsteadOfPackage},
      {"/cut/K.exe", "", "K.exe", ""},
      {"/update/fehlt.exe", "", "fehlt.exe", "HTTP 404"},
      {"/redirect-http/K.exe", "", "K.exe", ""},
  };
  for (const auto& f : failures) {
    Offer o = offer_for(f.path, f.sha);
    o.file_name = f.file;
    o.size = f.size;
    try {
      download_update(ep(), o, updates);
      ADD_FAILURE() << f.path << " succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(f.message_start, 0), 0u) << f.path << ": " << e.what();
    }
    // Checked after every failure: neither a .part file nor the finished name may remain, whether
    // the transfer broke off or the completed file was refused.
    EXPECT_EQ(parts(), 0u) << f.path;
    EXPECT_FALSE(fs::exists(updates / f.file)) << f.path;
  }
  // A redirect that stays on HTTPS is followed.
  EXPECT_NO_THROW(download_update(ep(), offer_for("/redirect-https/K.exe", digest), updates));
}

TEST_F(UpdateServer, ServiceRequestValidation) {
  const std::string bytes = package();
  auto updates = dir_ / "updates";
  testkit::write_file(updates / "K.exe", bytes);
  const std::string digest = sha256_file(updates / "K.exe");
  const fs::path exe = dir_ / "Kestrelynx-Pro.exe";
  testkit::write_file(exe, "alt");
  auto request = updates / "service_update_request.json";
  // An empty target stands for the installed program, so that only the last case has to name
  // another one.
  auto validate = [&](const fs::path& target = {}) {
    return validate_service_update_request(request, target.empty() ? exe : target, ep(), updates, exe);
  };
  auto expect_rejected = [&](const std::string& message, const std::string& why) {
    try {
      validate();
      ADD_FAILURE() << why << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message) << why;
    }
  };

  // The manifest states the digest with prefix and a gap, the request in plain form. They agree
  // only once both are normalised.
  publish(release("2.11", "K.exe", "sha256:" + digest.substr(0, 20) + " " + digest.substr(20), bytes.size()));
  write_update_request(request, "2.11", "K.exe", digest, updates / "K.exe");
  const ValidRequest valid = validate();
  // The returned path is resolved, so it is compared in the same form; the temporary folder may
  // lie behind a symbolic link.
  EXPECT_EQ(valid.source, fs::weakly_canonical(updates / "K.exe"));
  EXPECT_EQ(valid.version, "2.11");
  EXPECT_EQ(valid.sha256, digest);

  // Only a newer version than the running 2.10.6, though the host publishes it.
  for (const std::string v : {"2.10.6", "2.9", "v2.10.5"}) {
    // Host and request agree here, which leaves the version as the only obstacle. "2.9" is older
    // because 9 is less than 10 as a number, although it sorts after "2.10" as text.
    publish(release(v, "K.exe", digest, bytes.size()));
    write_update_request(request, v, "K.exe", digest, updates / "K.exe");
    expect_rejected("Update-Version " + v + " ist nicht neuer als die laufende Version 2.10.6.", v);
  }
  publish(release("2.11", "K.exe", digest, bytes.size()));

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_update_request(request, "2.11", "K.exe", upper, updates / "K.exe");
  EXPECT_NO_THROW(validate());  // upper-case digits are accepted

  const std::string bad_request = "Ungültige lokale Update-Anforderung.";
  // Two ways to miss the form: 63 digits, then 64 characters of which the last is no hex digit. A
  // version made of blanks counts as none.
  write_update_request(request, "2.11", "K.exe", digest.substr(1), updates / "K.exe");
  expect_rejected(bad_request, "63 digits");
  write_update_request(request, "2.11", "K.exe", digest.substr(1) + "x", updates / "K.exe");
  expect_rejected(bad_request, "not hex");
  write_update_request(request, " ", "K.exe", digest, updates / "K.exe");
  expect_rejected(bad_request, "no version");

  const std::string outside = "Update-Datei liegt nicht im freigegebenen Update-Verzeichnis.";
  // Name and bytes are right, so the folder alone is the reason for the refusal.
  testkit::write_file(dir_ / "K.exe", bytes);
  write_update_request(request, "2.11", "K.exe", digest, dir_ / "K.exe");
  expect_rejected(outside, "outside the updates folder");
  // Inside the folder and with the right bytes, but the path does not end in the file name that
  // the request states.
  testkit::write_file(updates / "L.exe", bytes);
  write_update_request(request, "2.11", "K.exe", digest, updates / "L.exe");
  expect_rejected(outside, "other file name");
  write_update_request(request, "2.11", "M.exe", digest, updates / "M.exe");
  expect_rejected(outside, "missing file");

  const std::string mismatch = "Update-Anforderung stimmt nicht mit dem Hersteller-Manifest überein.";
  write_update_request(request, "2.11", "K.exe", digest, updates / "K.exe");
  // The request was valid until the host moved on to 2.12: it is held against the manifest
  // published now, not the one it was made from.
  publish(release("2.12", "K.exe", digest, bytes.size()));
  expect_rejected(mismatch, "version changed");
  publish(release("2.11", "", digest, bytes.size()));
  expect_rejected("Die Update-Information nennt keine Datei. Es wird nichts installiert.", "manifest without file");

  publish(release("2.11", "K.exe", digest, bytes.size()));
  // One byte more is caught by the size, whose message appears although the digest would differ as
  // well.
  testkit::write_file(updates / "K.exe", bytes + "x");  // changed after the request
  expect_rejected(kSizeDiffers, "file grown");
  std::string other = bytes;
  // Flipping one bit keeps the length, so the size matches and the digest has to find the change.
  other[0] ^= 1;
  testkit::write_file(updates / "K.exe", other);
  expect_rejected("SHA-256-Prüfung des Dienst-Updates ist fehlgeschlagen.", "file changed");
  // Restores the right bytes, so that the other target is the only thing wrong in the last case.
  testkit::write_file(updates / "K.exe", bytes);
  try {
    validate(dir_ / "anderes.exe");
    ADD_FAILURE() << "other target accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Ungültiges Update-Ziel.");
  }
}
