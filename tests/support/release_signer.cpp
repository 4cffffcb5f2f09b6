/*
 * Generates a throw-away Ed25519 key pair, signs bytes with it in minisign's text layout, and
 * builds the manifest and trusted comment that such a signature belongs to. A test serialises a
 * ReleaseSpec, then hands exactly those bytes and the trusted comment of the same spec to sign().
 * Both builders fill in unset times from one shared start time, so their expiry texts agree. A
 * failure in key generation or signing surfaces as std::runtime_error.
 */
#include "tests/support/release_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx::testkit {

namespace {

// Ed25519 does its own hashing, so the digest argument stays null and the one-shot call takes the
// whole input. A signature is exactly 64 bytes; another length counts as failure.
std::string raw_sign(EVP_PKEY* key, const unsigned char* data, size_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig, &len, data, size) == 1 && len == 64;
  // Freed before the throw so that a failure does not leak it; OpenSSL accepts null here.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return std::string(reinterpret_cast<char*>(sig), 64);
}

}  // namespace

ReleaseKey::ReleaseKey() : pkey_(nullptr) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    // The destructor does not run when the constructor throws, so the context has to go here.
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  pkey_ = key;
  size_t len = pub_.key.size();
  EVP_PKEY_get_raw_public_key(key, pub_.key.data(), &len);
  RAND_bytes(pub_.id.data(), static_cast<int>(pub_.id.size()));
}

ReleaseKey::~ReleaseKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string ReleaseKey::public_key_file(const std::string& comment) const {
  std::vector<unsigned char> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), pub_.id.begin(), pub_.id.end());
  bytes.insert(bytes.end(), pub_.key.begin(), pub_.key.end());
  return "untrusted comment: " + comment + "\n" + update::base64_encode(bytes.data(), bytes.size()) + "\n";
}

std::string ReleaseKey::sign(std::string_view data, const std::string& comment) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  // Signs the 64-byte BLAKE2b digest rather than the data; the tag "ED" below announces this
  // prehashed form, while the key file carries "Ed".
  const std::vector<unsigned char> digest = update::blake2b(data, 64);
  const std::string sig = raw_sign(key, digest.data(), digest.size());
  std::vector<unsigned char> line = {'E', 'D'};
  line.insert(line.end(), pub_.id.begin(), pub_.id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The second signature covers the 64 raw bytes of the first followed by the comment without its
  // label, which binds the two together.
  const std::string global_input = sig + comment;
  const std::string global =
      raw_sign(key, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size());
  return "untrusted comment: signature from a test key\n" + update::base64_encode(line.data(), line.size()) +
         "\ntrusted comment: " + comment + "\n" +
         update::base64_encode(reinterpret_cast<const unsigned char*>(global.data()), global.size()) + "\n";
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  // The two platform functions take their arguments in opposite order.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

static ReleaseSpec filled(ReleaseSpec s) {
  // One moment for the whole test program: the manifest and its trusted comment, made
  // by separate calls, must name the same expiry even when a second passes between them.
  static const std::int64_t started = now_seconds();
  // The issue time is settled first because the expiry counts from it: issued at 1000 gives 1000 +
  // 1209600 = 1210600.
  if (!s.issued) s.issued = started - 3600;
  if (!s.expires) s.expires = s.issued + 14 * 86400;
  return s;
}

std::string manifest_json(const ReleaseSpec& in) {
  const ReleaseSpec s = filled(in);
  // The ordered variant keeps the members in the order of insertion; plain json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["product"] = s.product;
  j["channel"] = s.channel;
  j["version"] = s.version;
  j["file"] = s.file;
  j["sha256"] = s.sha256;
  j["size"] = s.size;
  j["issued"] = utc_text(s.issued);
  j["expires"] = utc_text(s.expires);
  return j.dump(2) + "\n";
}

std::string trusted_comment(const ReleaseSpec& in) {
  const ReleaseSpec s = filled(in);
  return "product=" + s.product + "; channel=" + s.channel + "; version=" + s.version +
         "; expires=" + utc_text(s.expires);
}

}  // namespace kx::testkit
