#pragma once
// A signing key of the tests' own, made afresh for each test: it signs manifests in
// minisign's form as scripts/sign-release does with the maker's key.
#include <cstdint>
#include <string>
#include <string_view>

#include "update/minisign.h"

namespace kx::testkit {

class ReleaseKey {
 public:
  ReleaseKey();
  ~ReleaseKey();
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  update::PublicKey public_key() const { return pub_; }
  // As a minisign public key file.
  std::string public_key_file(const std::string& comment = "minisign public key") const;
  // A detached signature file's text ("ED": Ed25519 over the BLAKE2b-512 of the data).
  std::string sign(std::string_view data, const std::string& trusted_comment) const;

 private:
  void* pkey_;  // the library's key
  update::PublicKey pub_;
};

// The members of a release's manifest; the defaults make a valid release 2.11 of today.
struct ReleaseSpec {
  std::string product = "Kestrelynx Pro";
  std::string channel = "stable";
  std::string version = "2.11";
  std::string file = "Kestrelynx-Pro-2.11.exe";
  std::string sha256;
  std::uint64_t size = 0;
  std::int64_t issued = 0;   // seconds since 1970; 0: an hour before the test program started
  std::int64_t expires = 0;  // 0: issued plus 14 days
};
std::string manifest_json(const ReleaseSpec& spec);
// The trusted comment scripts/sign-release writes for it.
std::string trusted_comment(const ReleaseSpec& spec);
std::string utc_text(std::int64_t seconds);  // "2027-01-05T10:00:00Z"
std::int64_t now_seconds();

}  // namespace kx::testkit
