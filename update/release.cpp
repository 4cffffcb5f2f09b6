/*
 * Decides whether a signed update manifest is acceptable and keeps the record of versions seen.
 * verify_release checks the signature before it parses anything, then compares product, channel,
 * file data, validity period, signed comment and version with the given Trust, throwing at the
 * first mismatch. It reads the seen record but does not change it; record_seen is a separate step
 * for the caller. The remaining functions carry manifest and signature through files as exact
 * bytes, so that they can be verified again later.
 */
#include "update/release.h"
#include "platform/u8path.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kx_update_keys.h"
#include "update/update_values.h"
#include "util/text.h"

namespace kx::update {

namespace {

// A missing member and one of another type both come back empty, so the caller needs one check for
// either.
std::string text_member(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? text::strip(j[key].get<std::string>()) : std::string();
}

// null, false, 0 and empty arrays or objects count as false.
bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // 400-year blocks of 146097 days; the adjustment rounds down for negative years, where plain
  // division would round towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For 1970-01-01 the year is 1969, era 4, yoe 369 and doy 306,
  // hence doe 135080; 4 * 146097 + 135080 is 719468, which the last line takes off to give 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "product=…; channel=…; version=…; expires=…" as its pairs.
std::map<std::string, std::string> comment_pairs(const std::string& comment) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= comment.size()) {
    size_t end = comment.find(';', start);
    if (end == std::string::npos) end = comment.size();
    const std::string pair = text::strip(comment.substr(start, end - start));
    const size_t eq = pair.find('=');
    // Splits at the first '=', so a value may contain more of them. Pieces without '=' are
    // skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) out[text::strip(pair.substr(0, eq))] = text::strip(pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

std::string read_capped(const fs::path& file, size_t cap, const char* what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{} fehlt: {}. Es wird nichts installiert.", what, platform::u8text(file)));
  // One byte more than allowed is requested: getting it proves the file too large without reading
  // the rest.
  std::string bytes(cap + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > cap) throw std::runtime_error(fmt::format("{} ist zu groß. Es wird nichts installiert.", what));
  return bytes;
}

constexpr const char* kRefused = " Es wird nichts installiert.";

}  // namespace

const std::vector<PublicKey>& built_in_keys() {
  // Parsed once, at the first call. A malformed key text throws from there, and the next call
  // tries again.
  static const std::vector<PublicKey> keys = parse_public_keys(kx_update_keys_text);
  return keys;
}

std::int64_t parse_utc(const std::string& text) {
  int y, mo, d, h, mi, s;
  char z = 0;
  // The length check and the seven conversions together demand the full form
  // "1970-01-02T00:00:10Z", which gives 86410. The tests for negative values are needed because
  // %2d also accepts a sign, as in "-1".
  if (text.size() != 20 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
      z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    throw std::runtime_error("Ungültige Zeitangabe in der Update-Information: " + text);
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

std::string format_utc(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Division rounds towards zero, so times before 1970 need a correction: -1 becomes day -1 with
  // 86399 seconds left, shown as 31.12.1969 23:59 UTC.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days (the inverse of days_from_civil).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0; 10 and 11 are January and February, which the year below has to
  // add one for.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:02}.{:02}.{} {:02}:{:02} UTC", d, m, y, rest / 3600, rest % 3600 / 60);
}

// Returns a Release only when every check has passed. The order matters: the signature comes
// before parsing, and the dates must be parsed before the comment is compared.
Release verify_release(const std::string& manifest, const std::string& signature, const Trust& trust,
                       bool require_newer) {
  if (trust.keys.empty()) throw std::runtime_error(kNotConfigured);
  if (manifest.size() > 1048576) throw std::runtime_error("Das Update-Manifest ist zu groß.");
  // Nothing of the manifest is read before its signature holds.
  const VerifiedSignature verified = verify_signature(manifest, signature, trust.keys);

  // The signature covers the bytes as delivered, so a byte order mark is removed from this copy
  // only, after verification.
  std::string body = manifest;
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
  // Parsing without exceptions: broken JSON comes back as a discarded value and gets the same
  // message as a manifest that is no object.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::runtime_error("Ungültiges Update-Manifest.");

  Release r;
  // Kept byte for byte, mark included; a version written out anew from the JSON would no longer
  // match the signature.
  r.manifest = manifest;
  r.signature = signature;
  r.key_id = verified.key.id_hex();
  r.product = text_member(j, "product");
  r.channel = text_member(j, "channel");
  r.version = text_member(j, "version");
  r.file = text_member(j, "file");
  r.issued = text_member(j, "issued");
  r.expires = text_member(j, "expires");
  r.notes = j.contains("notes") && j["notes"].is_string() ? j["notes"].get<std::string>() : std::string();
  r.required = j.contains("required") && truthy(j["required"]);
  if (r.product != trust.product)
    throw std::runtime_error(fmt::format("Die Update-Information gehört zu einem anderen Produkt („{}“).{}", r.product,
                                         kRefused));
  if (r.channel != trust.channel)
    throw std::runtime_error(fmt::format("Die Update-Information gehört zum Kanal „{}“, eingerichtet ist „{}“.{}",
                                         r.channel, trust.channel, kRefused));
  if (r.version.empty()) throw std::runtime_error("Das Update-Manifest enthält keine Versionsnummer.");
  if (r.file.empty()) throw std::runtime_error(std::string("Die Update-Information nennt keine Datei.") + kRefused);
  r.sha256 = j.contains("sha256") && j["sha256"].is_string() ? _normalize_sha256(j["sha256"].get<std::string>()) : "";
  if (r.sha256.empty())
    throw std::runtime_error(std::string("Die Update-Information nennt keine SHA-256-Prüfsumme.") + kRefused);
  // Only a positive JSON integer passes; -5, 1.5 and "5" are refused.
  if (!j.contains("size") || !j["size"].is_number_unsigned() || j["size"].get<std::uint64_t>() == 0)
    throw std::runtime_error(std::string("Die Update-Information nennt keine gültige Größe.") + kRefused);
  r.size = j["size"].get<std::uint64_t>();

  const std::int64_t issued = parse_utc(r.issued), expires = parse_utc(r.expires);
  // Bounds the period itself, whatever the clock says: a signed manifest with a far-off expiry is
  // refused even while it is current.
  if (expires <= issued || expires - issued > std::int64_t{kMaxValidityDays} * 86400)
    throw std::runtime_error(
        fmt::format("Die Update-Information ist länger als {} Tage gültig und wird nicht angenommen.{}",
                    kMaxValidityDays, kRefused));
  // A default-constructed trust.now means the system clock; any other value replaces it.
  const auto now_tp = trust.now == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : trust.now;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_tp.time_since_epoch()).count();
  // The expiry second itself already counts as expired.
  if (now >= expires)
    throw std::runtime_error(fmt::format(
        "Update-Information abgelaufen am {}. Der Update-Server liefert eine veraltete Fassung; es wird nichts "
        "installiert.",
        format_utc(expires)));

  const auto pairs = comment_pairs(verified.trusted_comment);
  auto said = [&](const char* key) {
    auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
  };
  // Compared as text, so "expires" must be written identically in both places. A missing version
  // or expires reads as empty and cannot match, as both are filled by now; channel may be left out
  // but must agree if present.
  if (said("product") != r.product || said("version") != r.version || said("expires") != r.expires ||
      (pairs.count("channel") && said("channel") != r.channel))
    throw std::runtime_error(std::string("Der signierte Kommentar passt nicht zur Update-Information.") + kRefused);

  // An equal version is refused too; with require_newer off, the installed version plays no part.
  if (require_newer && _version_tuple(r.version) <= _version_tuple(trust.installed_version))
    throw std::runtime_error(fmt::format("Update-Version {} ist nicht neuer als die installierte Version {}.{}",
                                         r.version, trust.installed_version, kRefused));
  if (!trust.seen_file.empty()) {
    const auto seen = read_seen(trust.seen_file);
    auto it = seen.find(r.key_id);
    // Strictly older only: the version last recorded must still pass, since the same release may
    // be verified again after record_seen. The record is kept per key id, so a key without an
    // entry has no lower bound here.
    if (it != seen.end() && _version_tuple(r.version) < _version_tuple(it->second))
      throw std::runtime_error(fmt::format(
          "Update-Version {} ist älter als die auf diesem Rechner bereits gesehene Version {}; eine ältere "
          "Update-Information wird nicht angenommen.{}",
          r.version, it->second, kRefused));
  }
  return r;
}

fs::path seen_file_for(const fs::path& program) {
  std::error_code ec;
  // Resolves links so that different paths to one program share one record; if that fails, the
  // absolute path is used as it is.
  fs::path p = fs::weakly_canonical(fs::absolute(program), ec);
  return (ec ? fs::absolute(program) : p).parent_path() / "update-seen.json";
}

// A missing file or one that holds no JSON object gives an empty map instead of an error; entries
// that are not strings are dropped.
std::map<std::string, std::string> read_seen(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [key, value] : j.items())
    if (value.is_string()) out[key] = value.get<std::string>();
  return out;
}

void record_seen(const fs::path& file, const Release& release) {
  auto seen = read_seen(file);
  auto it = seen.find(release.key_id);
  // The entry only ever rises: with 1.4 recorded, verifying 1.3 or 1.4 leaves the file untouched.
  if (it != seen.end() && _version_tuple(it->second) >= _version_tuple(release.version)) return;
  seen[release.key_id] = release.version;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Writes the whole map back, so the entries of other keys survive.
  for (const auto& [k, v] : seen) j[k] = v;
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(2) << "\n";
    if (!out) throw std::runtime_error("Update-Verlauf kann nicht geschrieben werden: " + platform::u8text(tmp));
  }
  // The stream's block has ended by now, as Windows does not normally rename a file that is still
  // open. The temporary name lies in the same folder, so this is a plain rename that replaces the
  // old record.
  fs::rename(tmp, file);
}

SignedManifest read_signed_manifest(const fs::path& manifest, const fs::path& signature) {
  return {read_capped(manifest, 1048576, "Die Update-Information"),
          read_capped(signature, kSignatureCap, "Die Signatur der Update-Information")};
}

void write_signed_manifest(const SignedManifest& m, const fs::path& manifest, const fs::path& signature) {
  // Manifest first, then signature; if the second fails, the first stays behind. Binary mode keeps
  // newlines as signed.
  for (const auto& [path, bytes] : {std::pair{manifest, &m.manifest}, std::pair{signature, &m.signature}}) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closing before the check flushes the buffer, so a full disk is noticed here.
    out.close();
    if (!out) throw std::runtime_error("Datei kann nicht geschrieben werden: " + platform::u8text(path));
  }
}

}  // namespace kx::update
