/*
 * Creates and checks stored password values. Hashing draws a salt and derives a key from it;
 * checking reads the salt back out of the stored text, derives again and compares. Both go through
 * the same derivation, so changing the rounds or key length makes existing stored values fail.
 */
#include "base/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace kx::base {

namespace {

// Two digits per byte, high half first: 0x3f becomes "3f".
std::string to_hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Fails on an odd length or a character that is not a hex digit; out may then hold the bytes
// decoded so far.
bool from_hex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 2) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

std::string derive(const std::string& password, const std::vector<unsigned char>& salt) {
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        kPasswordRounds, EVP_sha256(), sizeof key, key) != 1)
    throw std::runtime_error("Passwort konnte nicht abgeleitet werden");
  return to_hex(key, sizeof key);
}

}  // namespace

// The 16 salt bytes give 32 digits and the 32 key bytes 64, so a stored value has 97 characters
// with the colon.
std::string hash_password(const std::string& password) {
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("Keine Zufallszahlen für das Passwort verfügbar");
  return to_hex(salt.data(), salt.size()) + ":" + derive(password, salt);
}

bool verify_password(const std::string& password, const std::string& stored) {
  try {
    const size_t colon = stored.find(':');
    if (colon == std::string::npos || stored.find(':', colon + 1) != std::string::npos) return false;
    std::vector<unsigned char> salt, expected;
    // The decoded key serves just as a format check. The comparison below uses the hex text, so a
    // stored key must be lowercase to match.
    if (!from_hex(stored.substr(0, colon), salt) || !from_hex(stored.substr(colon + 1), expected)) return false;
    const std::string key = derive(password, salt);
    const std::string want = stored.substr(colon + 1);
    // The lengths must agree first because the comparison reads key.size() bytes from both. Its
    // duration does not reveal where the first difference lies.
    return key.size() == want.size() && CRYPTO_memcmp(key.data(), want.data(), key.size()) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace kx::base
