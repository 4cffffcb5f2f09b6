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
#include "update/update_values.h"

namespace kx::update {

namespace fs = std::filesystem;

inline constexpr size_t kManifestCap = 1048576;
inline constexpr size_t kChunk = 262144;

inline constexpr const char* kHtmlInsteadOfPackage =
    "Der Server hat statt der Update-Datei eine HTML-Seite geliefert. Bitte Dateiname, Rechte und Weiterleitungen auf "
    "dem Webserver prüfen.";

// Where updates come from; filled from the start-up values by endpoint_for().
struct Endpoint {
  std::string base_url;      // HTTPS, path "/update/"
  std::string manifest_url;  // base + "update.json"
  std::string user_agent;
  std::string ca_file;       // extra trusted authority, or empty
  std::string app_title;
  std::string app_version;
};
Endpoint endpoint_for(const base::Runtime& rt);


// Reads a JSON object of at most 1 MiB (byte-order mark allowed).
nlohmann::json fetch_manifest(const Endpoint& ep, long timeout_seconds = 15);
// The manifest object from the response body; throws for anything but a JSON object.
nlohmann::json parse_manifest(std::string body);

struct Offer {
  std::string version;
  std::string file_name;
  std::string download_url;
  std::string sha256;  // as the manifest gave it
  std::string notes;
  bool required = false;
};

struct CheckOutcome {
  std::string status;           // the text for the status label
  std::optional<Offer> offer;   // set when an update is offered
};

// The whole check: fetch, classify failures into their texts, compare versions.
CheckOutcome check_for_update(const Endpoint& ep, long timeout_seconds = 15);
// The comparison and the offer once the manifest is read.
CheckOutcome offer_from_manifest(const nlohmann::json& manifest, const Endpoint& ep);

// Progress text while downloading: "Version 2.11 wird heruntergeladen …  1.5 MB / 20.0 MB".
std::string download_status(const std::string& version, int64_t done, int64_t total);

// Downloads the offer into `updates_dir` (name.part, 256 KiB chunks, digest on the
// way), checks for an HTML page and the digest, renames over the target. No partial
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
