#pragma once
// The settings password is never stored: settings.json holds "salt:key", both in
// lowercase hex, the key derived with PBKDF2-HMAC-SHA256 (200,000 rounds, 32 bytes).
#include <string>

namespace kx::base {

inline constexpr int kPasswordRounds = 200000;

// A new stored value for `password`, with a fresh random salt each call.
std::string hash_password(const std::string& password);

// True only when `stored` is a well-formed value derived from `password`; anything
// malformed answers false, never an error.
bool verify_password(const std::string& password, const std::string& stored);

}  // namespace kx::base
