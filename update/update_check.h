#pragma once
// Checking the update host and fetching a package, without any window: every
// outcome is a value or an exception whose text the dialog shows as it stands.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "update/release.h"
#include "update/update_values.h"

namespace kx::update {

namespace fs = std::filesystem;

inline constexpr size_t kManifestCap = 1048576;
inline constexpr size_t kChunk = 262144;

inline constexpr const char* kHtmlInsteadOfPackage =
    "Der Server hat statt der Update-Datei eine HTML-Seite geliefert. Bitte Dateiname, Rechte und Weiterleitungen auf "
    "dem Webserver prüfen.";

inline constexpr const char* kSizeDiffers =
    "Die Größe der Update-Datei stimmt nicht mit der signierten Update-Information überein. Der Download wurde "
    "verworfen.";

// Where updates come from; filled from the start-up values by endpoint_for().
struct Endpoint {
  std::string base_url;      // HTTPS, path "/update/"
  std::string manifest_url;  // base + "update.json"
  std::string user_agent;
  std::string ca_file;       // the only authority trusted for the update host, or empty: the system's
  std::string app_title;
  std::string app_version;
  std::vector<PublicKey> keys;  // the maker's keys; empty: this build offers no update
  std::string channel = kDefaultChannel;
  fs::path seen_file;  // the versions this machine has seen signed
  // What a release must hold to against this installation.
  Trust trust() const;
};
Endpoint endpoint_for(const base::Runtime& rt);

inline constexpr const char* kUnsigned =
    "Die Update-Information ist nicht signiert (update.json.minisig fehlt). Es wird nichts installiert.";

// Fetches update.json (at most 1 MiB) and its signature update.json.minisig, as bytes:
// nothing of them is read before verify_release has checked them.
SignedManifest fetch_signed_manifest(const Endpoint& ep, long timeout_seconds = 15);
// Fetched and verified; throws with the German reason.
Release fetch_release(const Endpoint& ep, bool require_newer, long timeout_seconds = 15);

struct Offer {
  std::string version;
  std::string file_name;
  std::string download_url;
  std::string sha256;  // canonical, as signed
  std::uint64_t size = 0;
  std::string notes;
  bool required = false;
  Release release;  // the verified manifest with its signature, handed on to the installer
};

struct CheckOutcome {
  std::string status;           // the text for the status label
  std::optional<Offer> offer;   // set when an update is offered
};

// The whole check: fetch, classify failures into their texts, compare versions.
CheckOutcome check_for_update(const Endpoint& ep, long timeout_seconds = 15);
// The comparison and the offer once the release is verified.
CheckOutcome offer_from_release(const Release& release, const Endpoint& ep);

// Progress text while downloading: "Version 2.11 wird heruntergeladen …  1.5 MB / 20.0 MB".
std::string download_status(const std::string& version, int64_t done, int64_t total);

// Downloads the offer into `updates_dir` (name.part, 256 KiB chunks, digest on the
// way), checks for an HTML page, the signed size and digest, renames over the target. No partial
// file is left behind on failure. Throws with the reason as its text.
fs::path download_update(const Endpoint& ep, const Offer& offer, const fs::path& updates_dir,
                         const std::function<void(int64_t done, int64_t total)>& progress = {});

// SHA-256 over bytes as they pass; hex() ends it and gives the digest in lowercase hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const char* data, size_t n);
  std::string hex();

 private:
  void* ctx_;  // the library's digest state
};

// SHA-256 of a file in lowercase hex, read in chunks of `chunk` bytes.
std::string sha256_file(const fs::path& file, size_t chunk = 1048576);

}  // namespace kx::update
