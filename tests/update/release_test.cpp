/*
 * Tests the chain that decides whether an update is accepted, from the bottom up: the BLAKE2b
 * digest, the parsing of keys and signatures, the checks on a signed manifest, and the exchange of
 * files with the stock minisign tool and the signing script. Keys are generated at run time by
 * testkit::ReleaseKey, so a test signs its own data and then varies one thing at a time. Refusals
 * arrive as exceptions, and the tests compare the message, because it shows which check refused.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>

#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "tests/support/release_signer.h"
#include "tests/support/temp_dir.h"
#include "update/minisign.h"
#include "update/release.h"

using namespace kx;
using namespace kx::update;
using kx::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// The high half of a byte comes first, so 0xba gives "ba" and the text compares directly with
// digests in the usual notation. The elements must stay unsigned: a negative char shifted right
// would index before the table.
std::string hex(const std::vector<unsigned char>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Turns a refusal into its message. If f returns normally the result is "angenommen", which
// matches none of the expected reasons, so a wrongly accepted input fails the comparison.
std::string refused(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "angenommen";
}

}  // namespace

TEST(Blake2b, KnownDigestsAndEveryBlockBoundary) {
  EXPECT_EQ(hex(blake2b("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf"
            "1925ab92386edd4009923");
  EXPECT_EQ(hex(blake2b("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b"
            "755d56f701afe9be2ce");
  // Only the length is checked here. BLAKE2b mixes the output length into its starting state, so
  // the 32-byte digest is not the first half of the 64-byte one.
  EXPECT_EQ(blake2b("abc", 32).size(), 32u);
#ifndef OPENSSL_NO_BLAKE2
  // Around the 128-byte blocks, against the library's own implementation where it has one.
  for (size_t n : {1u, 127u, 128u, 129u, 255u, 256u, 257u, 100000u}) {
    std::string data(n, '\0');
    // 31 is odd, so the byte values (7, 38, 69 ...) repeat only after 256 positions. Two
    // neighbouring 128-byte blocks therefore differ, and a swapped or repeated block changes the
    // digest.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 31 + 7);
    unsigned char md[64];
    unsigned int len = 0;
    // Stops the test on failure, since md would otherwise be read without having been filled.
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr), 1);
    EXPECT_EQ(hex(blake2b(data)), hex(std::vector<unsigned char>(md, md + len))) << n;
  }
#endif
}

TEST(Minisign, KeysParseAndATestKeyIsMarked) {
  testkit::ReleaseKey current, next;
  // Two key files and a # line in one text: the parser has to skip the comments and keep the order
  // of the keys, which the indexes below rely on.
  const auto keys = parse_public_keys(current.public_key_file() + "\n# die nächste\n" +
                                      next.public_key_file("Kestrelynx Pro TEST KEY, never for a release"));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id_hex(), current.public_key().id_hex());
  EXPECT_FALSE(keys[0].test);
  EXPECT_TRUE(keys[1].test);
  EXPECT_EQ(keys[1].key, next.public_key().key);
  for (const std::string bad : {"RWQ=", "kein base64!", "untrusted comment: x\nRUQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})
    EXPECT_THROW(parse_public_keys(bad), SignatureError) << bad;
  // Empty text is no error, unlike the malformed texts above. It gives an empty list, and
  // verify_release answers that with kNotConfigured.
  EXPECT_TRUE(parse_public_keys("").empty());
}

TEST(Minisign, SignaturesHoldOnlyForTheirDataCommentAndKey) {
  testkit::ReleaseKey key, other;
  const std::vector<PublicKey> keys = {key.public_key()};
  const std::string sig = key.sign("daten", "kommentar");
  const VerifiedSignature ok = verify_signature("daten", sig, keys);
  EXPECT_EQ(ok.trusted_comment, "kommentar");
  EXPECT_EQ(ok.key.id_hex(), key.public_key().id_hex());
  // The old form without the prehash ("Ed") is not taken.
  std::string legacy = sig;
  // The second line holds 2 algorithm bytes, 8 of key id and 64 of signature. These 74 bytes
  // encode to 100 base64 characters.
  const std::string line = legacy.substr(legacy.find('\n') + 1, 100);
  std::vector<unsigned char> raw = base64_decode(line);
  // Changes the second algorithm letter only. Key id and signature bytes stay as they were, so the
  // refusal must come from the form.
  raw[1] = 'd';
  legacy.replace(legacy.find(line), line.size(), base64_encode(raw.data(), raw.size()));
  // Each case breaks one thing. The unknown key signs the right data, so only the key lookup can
  // refuse it. The altered comment leaves the data signature intact, so the second signature,
  // which covers the comment, has to notice. The search from size - 2 steps over the final line
  // break to find where the last line begins.
  struct Case {
    std::string data, signature, reason;
  } cases[] = {
      {"datem", sig, "Die Signatur passt nicht zur Update-Information"},
      {"daten", other.sign("daten", "kommentar"), "mit einem unbekannten Schlüssel"},
      {"daten", sig.substr(0, sig.find("kommentar")) + "kommentaR\n" + sig.substr(sig.rfind('\n', sig.size() - 2) + 1),
       "Der signierte Kommentar der Update-Information wurde verändert"},
      {"daten", legacy, "nicht unterstützten Form"},
      {"daten", "", "ist beschädigt"},
      {"daten", "untrusted comment: x\nzu kurz\ntrusted comment: k\nAAAA\n", "ist beschädigt"},
  };
  for (const auto& c : cases)
    EXPECT_NE(refused([&] { verify_signature(c.data, c.signature, keys); }).find(c.reason), std::string::npos)
        << c.reason;
}

TEST(Release, ExpiryAndTheTrustedCommentAreHeldToTheManifest) {
  testkit::ReleaseKey key;
  Trust trust;
  trust.keys = {key.public_key()};
  trust.installed_version = "2.10.6";
  testkit::ReleaseSpec spec;
  spec.sha256 = std::string(64, 'a');
  spec.size = 5;
  // Issued an hour ago and valid for a day, so the real clock lies well inside the window whenever
  // the test runs.
  spec.issued = testkit::now_seconds() - 3600;
  spec.expires = spec.issued + 86400;
  const std::string manifest = testkit::manifest_json(spec);
  const Release r = verify_release(manifest, key.sign(manifest, testkit::trusted_comment(spec)), trust, true);
  EXPECT_EQ(r.version, "2.11");
  EXPECT_EQ(r.size, 5u);
  EXPECT_EQ(r.key_id, key.public_key().id_hex());

  // A day later the same manifest has expired.
  trust.now = std::chrono::system_clock::time_point(std::chrono::seconds(spec.expires + 1));
  EXPECT_EQ(refused([&] { verify_release(manifest, key.sign(manifest, testkit::trusted_comment(spec)), trust, true); }),
            "Update-Information abgelaufen am " + format_utc(spec.expires) +
                ". Der Update-Server liefert eine veraltete Fassung; es wird nichts installiert.");
  // Back to the default, so that expiry does not stand in the way of the cases below.
  trust.now = {};
  // Signed with a comment for another version, or without keys at all.
  testkit::ReleaseSpec other = spec;
  // The signature over this comment is genuine. Only the comparison of its content with the
  // manifest can fail.
  other.version = "2.12";
  EXPECT_NE(refused([&] { verify_release(manifest, key.sign(manifest, testkit::trusted_comment(other)), trust, true); })
                .find("Der signierte Kommentar passt nicht zur Update-Information."),
            std::string::npos);
  trust.keys.clear();
  // The signature is empty as well, yet the message is about the missing keys: they are looked at
  // before the signature is parsed.
  EXPECT_EQ(refused([&] { verify_release(manifest, "", trust, true); }), kNotConfigured);

  // 20823 whole days of 86400 seconds plus 36900 for 10:15 make 1799144100.
  EXPECT_EQ(parse_utc("2027-01-05T10:15:00Z"), 1799144100);
  EXPECT_EQ(format_utc(1799144100), "05.01.2027 10:15 UTC");
  // The form is strict: a blank for the T, month 13, an offset in place of Z and empty text all
  // throw.
  for (const std::string bad : {"2027-01-05 10:15:00Z", "2027-13-05T10:15:00Z", "2027-01-05T10:15:00+01:00", ""})
    EXPECT_THROW(parse_utc(bad), std::runtime_error) << bad;
}

#ifndef _WIN32
// The stock minisign tool and this program read each other's signatures, and
// scripts/sign-release publishes what the program takes.
TEST(Minisign, TheStockToolAndSignReleaseAgreeWithTheProgram) {
  TempDir d;
  // The program itself, as it lies on the search path.
  std::string minisign;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "minisign")) minisign = (fs::path(dir) / "minisign").string();
  ASSERT_FALSE(minisign.empty()) << "minisign is missing: scripts/install-deps installs it";
  // The first element only makes the calls read like a command line; it is dropped and the path
  // found above is run. The list must therefore never be empty.
  auto run = [&](const std::vector<std::string>& args) {
    return testkit::run_process(minisign, std::vector<std::string>(args.begin() + 1, args.end()));
  };
  // -W makes a key without a password, so the tool does not stop to ask for one.
  ASSERT_EQ(run({"minisign", "-G", "-W", "-f", "-p", (d / "maker.pub").string(), "-s", (d / "maker.key").string()})
                .exit_code,
            0);
  const std::vector<PublicKey> keys = parse_public_keys(testkit::read_file(d / "maker.pub"));
  ASSERT_EQ(keys.size(), 1u);
  // The tool writes the key id into the comment line. Finding ours there shows that id_hex uses
  // the same byte order and letter case.
  EXPECT_NE(testkit::read_file(d / "maker.pub").find(keys[0].id_hex()), std::string::npos);

  // Their signature, our check.
  testkit::write_file(d / "daten.txt", "Kestrelynx Pro\n");
  ASSERT_EQ(run({"minisign", "-S", "-s", (d / "maker.key").string(), "-m", (d / "daten.txt").string(), "-t",
                 "ein Kommentar"})
                .exit_code,
            0);
  EXPECT_EQ(verify_signature("Kestrelynx Pro\n", testkit::read_file(d / "daten.txt.minisig"), keys).trusted_comment,
            "ein Kommentar");
  // Our signature, their check.
  testkit::ReleaseKey ours;
  testkit::write_file(d / "ours.pub", ours.public_key_file());
  // Replaces the tool's own signature from above, because minisign looks for the file name plus
  // .minisig.
  testkit::write_file(d / "daten.txt.minisig", ours.sign("Kestrelynx Pro\n", "unser Kommentar"));
  EXPECT_EQ(run({"minisign", "-Vm", (d / "daten.txt").string(), "-p", (d / "ours.pub").string()}).exit_code, 0);
  // The signature stays while the data gains a character. The failure expected next shows that the
  // success above was a real check.
  testkit::write_file(d / "daten.txt", "Kestrelynx Pro?\n");
  EXPECT_NE(run({"minisign", "-Vm", (d / "daten.txt").string(), "-p", (d / "ours.pub").string()}).exit_code, 0);

  // A release published by scripts/sign-release: minisign accepts it, and so does the program.
  const std::string package = std::string(300000, 'p') + "ende";
  testkit::write_file(d / "Kestrelynx-Pro-2.11.0.exe", package);
  auto signed_release = testkit::run_process(KX_SOURCE_DIR "/scripts/sign-release",
                                             {(d / "maker.key").string(), (d / "Kestrelynx-Pro-2.11.0.exe").string(),
                                              "2.11.0", (d / "update").string()},
                                             {}, {"KX_NOTES=Schneller suchen", "KX_VALID_DAYS=30"});
  ASSERT_EQ(signed_release.exit_code, 0) << signed_release.err;
  EXPECT_EQ(run({"minisign", "-Vm", (d / "update/update.json").string(), "-p", (d / "maker.pub").string()}).exit_code,
            0);
  Trust trust;
  trust.keys = keys;
  trust.installed_version = "2.10.6";
  const Release r = verify_release(testkit::read_file(d / "update/update.json"),
                                   testkit::read_file(d / "update/update.json.minisig"), trust, true);
  EXPECT_EQ(r.version, "2.11.0");
  EXPECT_EQ(r.file, "Kestrelynx-Pro-2.11.0.exe");
  EXPECT_EQ(r.size, package.size());
  EXPECT_EQ(r.notes, "Schneller suchen");
  // 30 days are 2592000 seconds, the longest validity the script grants, as the case with 31
  // shows.
  EXPECT_EQ(parse_utc(r.expires) - parse_utc(r.issued), 30 * 86400);
  EXPECT_EQ(testkit::read_file(d / "update/Kestrelynx-Pro-2.11.0.exe"), package);
  // More than 30 days is refused before anything is written.
  auto too_long = testkit::run_process(KX_SOURCE_DIR "/scripts/sign-release",
                                       {(d / "maker.key").string(), (d / "Kestrelynx-Pro-2.11.0.exe").string(), "2.11.1",
                                        (d / "lang").string()},
                                       {}, {"KX_VALID_DAYS=31"});
  EXPECT_NE(too_long.exit_code, 0);
  EXPECT_FALSE(fs::exists(d / "lang/update.json"));
}
#endif
