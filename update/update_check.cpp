/*
 * Fetches the signed manifest, turns it into an offer and downloads the package the offer names.
 * endpoint_for gathers addresses, keys and channel into an Endpoint that the other functions only
 * read. check_for_update goes through fetch_release, which hands the raw bytes to verify_release,
 * and then to offer_from_release. download_update takes the resulting Offer and gives the file its
 * final name only after size and digest have matched. A failed fetch ends in check_for_update as a
 * status text, while a failed download reaches the caller as an exception.
 */
#include "update/update_check.h"
#include "platform/u8path.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "base/config.h"
#include "base/log.h"
#include "update/http.h"

namespace kx::update {

Endpoint endpoint_for(const base::Runtime& rt) {
  Endpoint ep{rt.update_base_url, rt.update_manifest_url, rt.update_user_agent, rt.update_ca_file, rt.app_name,
              base::APP_VERSION};
  ep.keys = built_in_keys();
  const std::string channel = base::config_text(rt.config, "update_channel");
  // The contains test keeps whatever config_text gives for an absent key from replacing the
  // default channel; an empty setting leaves it in place too.
  if (rt.config.contains("update_channel") && !channel.empty()) ep.channel = channel;
  ep.seen_file = rt.paths.base_dir / "update-seen.json";
  return ep;
}

// product and now keep the defaults of Trust, so expiry is judged by the clock.
Trust Endpoint::trust() const {
  Trust t;
  t.keys = keys;
  t.channel = channel;
  t.installed_version = app_version;
  t.seen_file = seen_file;
  return t;
}

namespace {

// The body of one address, at most `cap` bytes; `too_big` is the text for more.
std::string fetch_capped(const Endpoint& ep, const std::string& url, size_t cap, const char* too_big,
                         long timeout_seconds) {
  std::string body;
  bool over = false;
  HttpRequest req{with_cache_bust(url), update_headers(ep.user_agent), timeout_seconds, ep.ca_file};
  try {
    http_get(req, [&](const char* data, size_t n) {
      body.append(data, n);
      // Exactly `cap` bytes still pass. The chunk is appended before the test, so body can exceed
      // the cap by one chunk before the transfer is stopped.
      if (body.size() > cap) {
        over = true;
        return false;
      }
      return true;
    });
  } catch (const std::runtime_error&) {
    // Stopping the sink may surface as an exception; `over` tells that from a real transport
    // failure, which goes on with its own type because check_for_update sorts by type.
    if (!over) throw;
  }
  // Reached whether http_get threw or returned after the stop, so a cut body is not handed back as
  // a whole one.
  if (over) throw std::runtime_error(too_big);
  return body;
}

}  // namespace

SignedManifest fetch_signed_manifest(const Endpoint& ep, long timeout_seconds) {
  SignedManifest m;
  m.manifest = fetch_capped(ep, ep.manifest_url, kManifestCap, "Das Update-Manifest ist zu groß.", timeout_seconds);
  try {
    m.signature = fetch_capped(ep, ep.manifest_url + ".minisig", kSignatureCap,
                               "Die Signatur der Update-Information ist zu groß.", timeout_seconds);
  } catch (const HttpStatusError& e) {
    // Only a signature that is not there counts as unsigned. Another status, such as 500, stays an
    // HttpStatusError and is reported with its number.
    if (e.status() == 404 || e.status() == 410) throw std::runtime_error(kUnsigned);
    throw;
  }
  return m;
}

Release fetch_release(const Endpoint& ep, bool require_newer, long timeout_seconds) {
  // check_for_update makes the same test first to show this text without the failure prefix; here
  // it covers direct callers, before any request goes out.
  if (ep.keys.empty()) throw std::runtime_error(kNotConfigured);
  const SignedManifest m = fetch_signed_manifest(ep, timeout_seconds);
  return verify_release(m.manifest, m.signature, ep.trust(), require_newer);
}

CheckOutcome check_for_update(const Endpoint& ep, long timeout_seconds) {
  if (ep.keys.empty()) return {kNotConfigured, std::nullopt};
  Release release;
  try {
    release = fetch_release(ep, false, timeout_seconds);
  } catch (const HttpStatusError& e) {
    return {fmt::format("Update-Server antwortet mit HTTP {}.\n{}", e.status(), ep.manifest_url), std::nullopt};
  } catch (const UnreachableError& e) {
    return {std::string("Update-Server ist nicht erreichbar.\n") + e.what(), std::nullopt};
  } catch (const std::exception& e) {
    // Recognised by its exact wording: if the thrown text changes, this case falls through to the
    // logged branch below and gains the prefix.
    if (std::string(e.what()) == "Das Update-Manifest enthält keine Versionsnummer.") return {e.what(), std::nullopt};
    log::write_with_trace("Update-Prüfung fehlgeschlagen", e);
    return {std::string("Update-Prüfung fehlgeschlagen:\n") + e.what(), std::nullopt};
  }
  return offer_from_release(release, ep);
}

CheckOutcome offer_from_release(const Release& release, const Endpoint& ep) {
  // The arrays compare number by number, so {2, 11, 0, 0} is newer than {2, 9, 0, 0}, though as
  // text "2.11" sorts first. An equal version counts as current.
  if (_version_tuple(release.version) <= _version_tuple(ep.app_version))
    return {fmt::format("{} ist aktuell. Installierte Version: {}", ep.app_title, ep.app_version), std::nullopt};
  Offer offer;
  offer.version = release.version;
  offer.notes = release.notes;
  offer.required = release.required;
  offer.file_name = release.file;
  offer.sha256 = release.sha256;
  offer.size = release.size;
  offer.release = release;
  try {
    // A refused file name ends as a status without an offer, so an offer that is returned has its
    // download address.
    offer.download_url = _safe_update_url(offer.file_name, ep.base_url);
  } catch (const std::exception& e) {
    return {std::string("Update verfügbar, aber das Manifest ist ungültig:\n") + e.what(), std::nullopt};
  }
  std::string status = fmt::format("Neue Version {} verfügbar. Installiert: {}.", offer.version, ep.app_version);
  if (!offer.notes.empty()) status += "\n\n" + offer.notes;
  if (offer.required) status += "\n\nDieses Update wurde als erforderlich markiert.";
  return {status, offer};
}

std::string download_status(const std::string& version, int64_t done, int64_t total) {
  std::string s = fmt::format("Version {} wird heruntergeladen …  {:.1f} MB", version, done / 1048576.0);
  // A total of 0 means the length is unknown, and only the amount done is shown. 1572864 of
  // 20971520 bytes reads "1.5 MB / 20.0 MB".
  if (total > 0) s += fmt::format(" / {:.1f} MB", total / 1048576.0);
  return s;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null is allowed, which covers a failed allocation.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 nicht verfügbar");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::add(const char* data, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  std::string out;
  // Two digits per byte, with a leading zero: 0x0a becomes "0a", and 32 bytes give the 64
  // characters the comparison expects.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string sha256_file(const fs::path& file, size_t chunk) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Datei nicht lesbar: " + platform::u8text(file));
  Sha256 h;
  std::vector<char> buf(chunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet gcount still names the
    // bytes it delivered; they must be hashed before the loop ends.
    if (in.gcount() > 0) h.add(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // The end of the file also stops the loop, so only the bad state marks a read error.
  if (in.bad()) throw std::runtime_error("Datei nicht lesbar: " + platform::u8text(file));
  return h.hex();
}

fs::path download_update(const Endpoint& ep, const Offer& offer, const fs::path& updates_dir,
                         const std::function<void(int64_t, int64_t)>& progress) {
  fs::create_directories(updates_dir);
  const fs::path target = updates_dir / platform::u8path(offer.file_name).filename();
  fs::path part = target;
  part += ".part";
  try {
    Sha256 digest;
    int64_t done = 0, total = 0;
    {
      // trunc drops what an interrupted run left behind. The block closes the stream before the
      // file is read again, renamed or removed, which Windows can refuse while it is open.
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("Datei kann nicht angelegt werden: " + platform::u8text(part));
      std::string pending;
      pending.reserve(kChunk);
      auto flush = [&] {
        out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
        if (!out) throw std::runtime_error("Schreiben fehlgeschlagen: " + platform::u8text(part));
        // Hashes the same bytes that were just written, in the same order; `done` counts flushed
        // bytes only, without those in `pending`.
        digest.add(pending.data(), pending.size());
        done += static_cast<int64_t>(pending.size());
        pending.clear();
        if (progress) progress(done, total);
      };
      std::exception_ptr sink_error;
      HttpRequest req{with_cache_bust(offer.download_url), update_headers(ep.user_agent), 30, ep.ca_file};
      try {
        http_get(
            req,
            [&](const char* data, size_t n) {
              try {
                // Tested before the bytes are taken, so an oversized answer cannot fill the disk.
                // With a signed size of 1000000, 786432 flushed, 213000 pending and 1000 arriving
                // make 1000432, and the download stops. A size of 0 turns the test off.
                if (offer.size && static_cast<uint64_t>(done) + pending.size() + n > offer.size)
                  throw std::runtime_error(kSizeDiffers);
                while (n > 0) {
                  // One network chunk may span blocks: 300000 bytes on an empty buffer flush
                  // 262144 and leave 37856 pending.
                  size_t take = std::min(n, kChunk - pending.size());
                  pending.append(data, take);
                  data += take;
                  n -= take;
                  if (pending.size() == kChunk) flush();
                }
                return true;
              } catch (...) {
                sink_error = std::current_exception();
                return false;
              }
            },
            [&](int64_t length) { total = length > 0 ? length : 0; });
      } catch (...) {
        // The sink keeps its exception and returns false; thrown here in place of the transfer's
        // own error, it gives the user the real reason.
        if (sink_error) std::rethrow_exception(sink_error);
        throw;
      }
      if (!pending.empty()) flush();
      // close writes out the stream's buffer, so a full disk may show only now; hence the second
      // test.
      out.close();
      if (!out) throw std::runtime_error("Schreiben fehlgeschlagen: " + platform::u8text(part));
    }
    const std::string actual = digest.hex();
    const std::string expected = _normalize_sha256(offer.sha256);
    {
      // Looked at before size and digest, so an error page delivered as a success gets its own
      // text instead of a mere mismatch.
      std::ifstream in(part, std::ios::binary);
      char head[512];
      in.read(head, sizeof head);
      std::string start(head, static_cast<size_t>(in.gcount()));
      size_t b = start.find_first_not_of(" \t\r\n\f\v");
      start = b == std::string::npos ? std::string() : start.substr(b);
      for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (start.rfind("<!doctype html", 0) == 0 || start.rfind("<html", 0) == 0)
        throw std::runtime_error(kHtmlInsteadOfPackage);
    }
    // Catches a download that ended early; the sink has already stopped one that was too long.
    if (offer.size && static_cast<uint64_t>(done) != offer.size) throw std::runtime_error(kSizeDiffers);
    if (expected.empty()) throw std::runtime_error("Die Update-Information nennt keine SHA-256-Prüfsumme.");
    if (expected != actual)
      throw std::runtime_error(fmt::format(
          "SHA-256-Prüfsumme stimmt nicht überein. Der Download wurde verworfen.\n\nErwartet: {}\nTatsächlich: {}\n\n"
          "Mögliche Ursache: Der Webserver oder ein CDN liefert noch eine ältere, zwischengespeicherte Datei.",
          expected, actual));
    // An earlier package under the target name stays untouched until this point, when all checks
    // have passed.
    fs::rename(part, target);
    return target;
  } catch (const std::exception& e) {
    log::write_with_trace("Update-Download fehlgeschlagen", e);
    std::error_code ec;
    // The error_code form does not throw, so a failed removal cannot replace the exception that is
    // passed on below.
    fs::remove(part, ec);
    throw;
  }
}

}  // namespace kx::update
