#pragma once
// A release as the maker signed it: update.json verified against the keys this build
// carries before any of it is read, then held to product, channel, expiry and the
// versions this machine has already seen. Every side that acts (the desktop's check,
// the service's validation, the installer) goes through verify_release.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "update/minisign.h"

namespace kx::update {

namespace fs = std::filesystem;

inline constexpr const char* kProduct = "Kestrelynx Pro";
inline constexpr const char* kDefaultChannel = "stable";
inline constexpr const char* kNotConfigured = "Updates sind in diesem Build nicht eingerichtet.";
inline constexpr int kMaxValidityDays = 30;
inline constexpr size_t kSignatureCap = 4096;

// The public keys built into this program (the current and the next); empty when the
// build was made without keys.
const std::vector<PublicKey>& built_in_keys();

struct Trust {
  std::vector<PublicKey> keys;
  std::string product = kProduct;
  std::string channel = kDefaultChannel;
  std::string installed_version;
  // The highest version seen per key (see record_seen); empty path: none kept.
  fs::path seen_file;
  // The moment the expiry is judged against; the epoch means the clock's now.
  std::chrono::system_clock::time_point now{};
};

struct Release {
  std::string product, channel, version, file, sha256, notes, issued, expires;
  std::uint64_t size = 0;
  bool required = false;
  std::string key_id;     // of the key that signed it
  std::string manifest;   // the bytes as they were signed
  std::string signature;  // the detached signature's text
};

// Verifies the signature over the manifest's bytes, then parses and checks them. With
// `require_newer` a version not newer than the installed one is refused too (the
// desktop's check says "ist aktuell" itself). Throws with the German reason.
Release verify_release(const std::string& manifest, const std::string& signature, const Trust& trust,
                       bool require_newer);

// The record of the highest versions seen signed, beside the program, in a folder only
// administrators (and the service) may change. Read by every side, written only by the
// privileged ones after they verified a release; a lower version signed by the same key is
// then refused, so an old manifest, replayed while it is still valid, cannot downgrade.
fs::path seen_file_for(const fs::path& program);
std::map<std::string, std::string> read_seen(const fs::path& file);
void record_seen(const fs::path& file, const Release& release);

// "2027-02-04T10:00:00Z" as seconds since 1970; throws for any other form.
std::int64_t parse_utc(const std::string& text);
std::string format_utc(std::int64_t seconds);  // "04.02.2027 10:00 UTC"

// The manifest and its signature as handed from one side to the next, each read whole
// (at most 1 MiB and 4 KiB) so that what was verified is what is parsed.
struct SignedManifest {
  std::string manifest;
  std::string signature;
};
SignedManifest read_signed_manifest(const fs::path& manifest, const fs::path& signature);
void write_signed_manifest(const SignedManifest& m, const fs::path& manifest, const fs::path& signature);

}  // namespace kx::update
