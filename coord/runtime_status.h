#pragma once
// service_status.json: what the indexing side is doing, for every process to read.
// Writers merge their fields into the record and replace the file in one step; the
// file only informs, so no write ever fails or blocks its caller for long.
#include <filesystem>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

namespace kx::coord {

namespace fs = std::filesystem;
using Record = nlohmann::ordered_json;

// Merges `fields` (name to text or number) into the record at `status_file`, sets
// `updated_at`, and replaces the file. Failures are logged as warnings, never thrown.
void write_runtime_status(const fs::path& status_file, const Record& fields);

// The record, or an empty object when the file is missing or unusable.
Record read_runtime_status(const fs::path& status_file);
// The record in a file's text; nothing for text that is not a JSON object.
std::optional<Record> parse_runtime_status(const std::string& text);

// Asks the service for an immediate cycle: the current local time with microseconds.
void write_trigger_file(const fs::path& trigger_file);
std::string trigger_timestamp();

}  // namespace kx::coord
