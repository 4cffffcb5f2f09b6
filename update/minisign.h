#pragma once
// Detached signatures in minisign's format: the maker signs each release's manifest with
// an Ed25519 key whose public half this program carries, so that whoever serves the
// update (the host, its CDN, a proxy that opens TLS) cannot make it install anything else.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kx::update {

// A signature or key that does not hold: the update is refused with this text.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
  bool test = false;  // its comment calls it a test key: never in a release build
  // As minisign prints it: the id as one little-endian number in upper-case hex digits.
  std::string id_hex() const;
};

// The keys of a text of minisign public keys: key files one after the other (an
// "untrusted comment:" line, then the key in base64), or bare base64 lines; blank lines
// and lines starting with "#" are skipped. A key whose comment contains "test key" (in
// any case) is marked as a test key. Throws SignatureError for anything else.
std::vector<PublicKey> parse_public_keys(const std::string& text);

struct VerifiedSignature {
  PublicKey key;
  std::string trusted_comment;
};

// Checks a detached signature file's text over `data` against `keys`: only the "ED" form
// (Ed25519 over the BLAKE2b-512 of the data), and its global signature over the
// signature and the trusted comment. Throws SignatureError with a German reason.
VerifiedSignature verify_signature(std::string_view data, const std::string& signature_text,
                                   const std::vector<PublicKey>& keys);

// BLAKE2b with a digest of `out_len` bytes (1 to 64), unkeyed.
std::vector<unsigned char> blake2b(std::string_view data, size_t out_len = 64);

std::string base64_encode(const unsigned char* data, size_t size);
// Strict: only the standard alphabet with padding; throws SignatureError otherwise.
std::vector<unsigned char> base64_decode(std::string_view text);

}  // namespace kx::update
