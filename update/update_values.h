#pragma once
#include <array>
#include <string>
#include <vector>

namespace kx::update {

inline constexpr const char* kBadFileName = "Ungültiger Dateiname im Update-Manifest.";
inline constexpr const char* kBadDigest = "Die SHA-256-Prüfsumme im Update-Manifest muss aus genau 64 Hex-Zeichen bestehen.";

std::array<long long, 4> _version_tuple(const std::string& text);
// Download address of a bare file name under the base address; throws kBadFileName.
std::string _safe_update_url(const std::string& file_name, const std::string& base_url);
// 64 lowercase hex digits, or empty when none is given; throws kBadDigest.
std::string _normalize_sha256(const std::string& value);
// The address with "_={unix_seconds}" joined, so no cache answers for the server.
std::string with_cache_bust(const std::string& url);
// Headers of every update request.
std::vector<std::string> update_headers(const std::string& user_agent);

}  // namespace kx::update
