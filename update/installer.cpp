/*
 * Takes a downloaded update package from a request or an offer to the installed program file, with
 * each hand-over checked again against the signed manifest. One path runs through a service
 * request: it is written with a trigger, validated against a freshly fetched release and staged.
 * The other starts the program elevated, and a relay step verifies the package, stages it and
 * launches a copy of the program from the staging folder. The helper then accepts only such a
 * staged copy as itself, stops the service, swaps the file by renames and rolls back on failure.
 * Staging must come before the helper, because both derive the same folder from the program path.
 * Progress and errors of the relay and the helper go to the update log beside the program.
 */
#include "update/installer.h"
#include "platform/u8path.h"

#include <algorithm>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/log.h"
#include "coord/runtime_status.h"
#include "index/paths.h"
#include "platform/process.h"
#include "platform/staging.h"
#include "util/timefmt.h"

namespace kx::update {

namespace {

// Text made up only of blanks comes back empty, so callers need just one test for missing and
// blank values.
std::string strip(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which the bytes of non-ASCII UTF-8 text are wherever char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing key and a value of another type both give an empty string, so a request with a number
// as its version is rejected by the same emptiness test as one without a version.
std::string text_of(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

// Cuts at either kind of slash: "a/b\\setup.exe" gives "setup.exe". A trailing separator leaves an
// empty name, which the request check refuses.
std::string last_component(const std::string& s) {
  size_t cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

// Upper-case digits fail here, so the text has to go through lower() first.
bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Makes paths comparable by removing "..", links and relative parts. weakly_canonical also accepts
// a path whose last parts do not exist yet; if it fails, the plain absolute path is used, so a
// failure there does not throw.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p) : r;
}

// Keeps the last 500 bytes, since the end of a command's output usually carries the error, and
// limits how much one service call can add to the log.
std::string tail(const std::string& s) { return s.size() > 500 ? s.substr(s.size() - 500) : s; }

std::string yes_no(bool b) { return b ? "True" : "False"; }

// The update log beside `program`.
class UpdateLog {
 public:
  explicit UpdateLog(const fs::path& program) : file_(update_log_path(program)) {}
  const fs::path& path() const { return file_; }
  // Opens and closes the file for each message, so every line has been handed to the system before
  // the next step runs. A log that cannot be opened loses the message without throwing, and the
  // update goes on.
  void write(const std::string& message) const {
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << timefmt::local_iso_now() << " | " << message << "\n";
  }

 private:
  fs::path file_;
};

}  // namespace

fs::path update_log_path(const fs::path& program) { return program.parent_path() / "update.log"; }

// Treats the request file as a claim only: its version, file name and digest must all equal those
// of the release fetched anew, and the package must lie directly in updates_dir. Any failed check
// throws, as does text that is not valid JSON. The returned request carries the verified release,
// which stage_for_service uses for the size and digest of its copy.
ValidRequest validate_service_update_request(const fs::path& request_path, const fs::path& current_exe,
                                             const Endpoint& ep, const fs::path& updates_dir,
                                             const fs::path& running_exe) {
  nlohmann::json req;
  {
    std::ifstream in(request_path, std::ios::binary);
    if (!in) throw std::runtime_error("Update-Anforderung nicht lesbar: " + platform::u8text(request_path));
    std::stringstream ss;
    ss << in.rdbuf();
    req = nlohmann::json::parse(ss.str());
  }
  if (!req.is_object()) throw std::runtime_error("Ungültige lokale Update-Anforderung.");
  const std::string version = strip(text_of(req, "version"));
  const std::string file = last_component(strip(text_of(req, "file")));
  const std::string sha = lower(strip(text_of(req, "sha256")));
  const std::string source_text = strip(text_of(req, "source"));
  if (version.empty() || file.empty() || !is_hex64(sha)) throw std::runtime_error("Ungültige lokale Update-Anforderung.");
  // An equal version is refused as well as an older one.
  if (_version_tuple(version) <= _version_tuple(ep.app_version))
    throw std::runtime_error(fmt::format("Update-Version {} ist nicht neuer als die laufende Version {}.", version,
                                         ep.app_version));

  const fs::path source = resolved(platform::u8path(source_text));
  std::error_code ec;
  // The parent folder is compared after links and ".." are resolved, so a path that merely starts
  // with the updates folder and leads out of it fails. A file in a subfolder fails too, because
  // its parent is not updates_dir itself.
  if (source_text.empty() || index::path_key(source.parent_path()) != index::path_key(resolved(updates_dir)) ||
      platform::u8text(source.filename()) != file || !fs::is_regular_file(source, ec))
    throw std::runtime_error("Update-Datei liegt nicht im freigegebenen Update-Verzeichnis.");

  // What the maker signed, fetched again and verified before it is read.
  const Release release = fetch_release(ep, true);
  if (version != release.version || file != release.file || sha != release.sha256)
    throw std::runtime_error("Update-Anforderung stimmt nicht mit dem Hersteller-Manifest überein.");

  // On an error file_size returns the largest uintmax_t value, so a file that vanished meanwhile
  // ends as a size mismatch. The cheap size test comes before hashing the whole package.
  if (fs::file_size(source, ec) != release.size) throw std::runtime_error(kSizeDiffers);
  if (sha256_file(source) != sha) throw std::runtime_error("SHA-256-Prüfung des Dienst-Updates ist fehlgeschlagen.");
  if (index::path_key(resolved(current_exe)) != index::path_key(resolved(running_exe)))
    throw std::runtime_error("Ungültiges Update-Ziel.");
  // Recorded only after all checks have passed, so a refused request leaves the record as it was.
  if (!ep.seen_file.empty()) record_seen(ep.seen_file, release);
  return {source, version, sha, release};
}

fs::path staging_dir(const fs::path& program) { return resolved(program).parent_path() / "update-staging"; }

// Hashes the same bytes that it writes, in one pass, so the digest describes the copy and not an
// earlier state of the source. On a mismatch the target is deleted before the throw, so no
// unverified copy stays behind for a later step.
uintmax_t copy_verified(const fs::path& source, const fs::path& target, const std::string& sha256,
                        const std::string& failure, uintmax_t size) {
  Sha256 digest;
  const uintmax_t copied = platform::copy_from_locked(source, target, [&](const char* d, size_t n) { digest.add(d, n); });
  // A size of 0 switches the length check off and leaves the digest to decide. With size 1000 and
  // 999 bytes copied, the copy is removed even before anyone could use it.
  if (digest.hex() != lower(sha256) || (size && copied != size)) {
    std::error_code ec;
    fs::remove(target, ec);
    throw std::runtime_error(failure);
  }
  return copied;
}

// Collects what the helper needs in one folder: the package, the manifest with its signature, and
// a copy of the program to run as installer. The failure text is passed in because the service and
// the relay word the same digest error differently.
Staged stage_release(const Release& release, const fs::path& package, const fs::path& program, long pid,
                     const std::string& prefix, const std::string& failure) {
  const fs::path dir = staging_dir(program);
  // The folder is set up before the first file goes in, so nothing is staged under other access
  // rights.
  platform::make_private_folder(dir);
  Staged staged;
  // filename() drops any folder part of the name in the release, so the package cannot land
  // outside the staging folder.
  staged.package = dir / platform::u8path(release.file).filename();
  copy_verified(package, staged.package, release.sha256, failure, release.size);
  staged.manifest = dir / "update.json";
  staged.signature = dir / "update.json.minisig";
  write_signed_manifest({release.manifest, release.signature}, staged.manifest, staged.signature);
  // Has to be an unchanged copy of the program: the helper compares its own hash with that of the
  // destination and refuses to run if they differ.
  staged.installer = make_updater_copy(resolved(program), dir, pid, prefix);
  return staged;
}

// The earlier hash from validation is not relied on here. stage_release hashes again while
// copying, because the file in the updates folder could have changed between the two steps.
Staged stage_for_service(const ValidRequest& request, const fs::path& program, long pid) {
  Staged staged = stage_release(request.release, request.source, program, pid, "Kestrelynx-Service-Updater",
                                "SHA-256-Prüfung des Dienst-Updates ist fehlgeschlagen.");
  std::error_code ec;
  // A failed deletion is ignored; it leaves only a leftover download.
  fs::remove(request.source, ec);  // the checked copy is the one installed
  return staged;
}

// Builds what a manifest is verified against: built-in keys, channel, installed version and the
// seen file. The configuration is read from the program's own folder, so the channel is that of
// the installation being updated even when a staged copy is running.
Trust installer_trust(const fs::path& program) {
  Trust t;
  t.keys = built_in_keys();
  const base::Json config = base::load_config(resolved(program).parent_path(), base::app_base());
  const std::string channel = base::config_text(config, "update_channel");
  // A missing or empty setting keeps the default channel of Trust.
  if (config.contains("update_channel") && !channel.empty()) t.channel = channel;
  t.installed_version = base::APP_VERSION;
  t.seen_file = seen_file_for(program);
  return t;
}

// Keeps a signed program from being replaced by one that is unsigned or signed by someone else. If
// the installed file is validly signed by publisher A, the new one must be valid and name A
// exactly; if the installed file is unsigned, the new one is not looked at. The signature reader
// is passed in, so the rule does not depend on the platform call.
void check_same_publisher(const fs::path& installed, const fs::path& incoming,
                          const std::function<platform::CodeSignature(const fs::path&)>& signature_of) {
  using State = platform::CodeSignature::State;
  const platform::CodeSignature now = signature_of(installed);
  if (now.state != State::Valid) return;  // nothing to keep: the signed manifest decides alone
  const platform::CodeSignature next = signature_of(incoming);
  if (next.state != State::Valid)
    throw std::runtime_error(fmt::format(
        "Die neue Programmdatei ist nicht gültig signiert ({}); das installierte Programm ist von „{}“ signiert. Es "
        "wird nichts installiert.",
        next.state == State::Unsigned ? "ohne Signatur" : next.reason, now.publisher));
  if (next.publisher != now.publisher)
    throw std::runtime_error(fmt::format(
        "Die neue Programmdatei ist von „{}“ signiert, das installierte Programm von „{}“. Es wird nichts "
        "installiert.",
        next.publisher, now.publisher));
}

// The environment keeps a pointer to services, so the service manager has to outlive it. Members
// not set here keep the defaults of InstallerEnv.
InstallerEnv system_installer_env(platform::ServiceManager& services, const fs::path& self,
                                  const fs::path& destination) {
  InstallerEnv env;
  env.services = &services;
  env.trust = installer_trust(destination);
  env.self = self;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.interactive = [] { return platform::in_interactive_session(); };
  return env;
}

// Returns 0 once the new file is in place and 1 after any std::exception, whether or not the
// rollback worked. Verification and the wait for the application come first, then the service
// stop, the checked copy beside the program, the two renames, and last the service and the program
// start. Tests can replace the waiting, sleeping, starting and message box through env.
int run_self_update_helper(long pid, const fs::path& source_in, const fs::path& destination_in, bool restart_service,
                           const fs::path& manifest_path, const fs::path& signature_path, InstallerEnv& env) {
  using namespace std::chrono_literals;
  const fs::path source = resolved(source_in);
  const fs::path destination = resolved(destination_in);
  fs::path backup = destination;
  // Appended rather than replacing the extension: kx.exe becomes kx.exe.backup in the same folder,
  // so the swap stays a rename within one volume.
  backup += ".backup";
  std::error_code ec;
  UpdateLog ulog(destination);
  const fs::path& log_path = ulog.path();
  platform::ServiceManager& services = *env.services;

  // Declared outside the try block because the handler decides by them what to undo: in_place
  // whether the file swap was completed, installed and was_running what to do with the service.
  bool installed = false, was_running = false, in_place = false;
  try {
    ulog.write(fmt::format("Updater gestartet (elevated helper): pid={} source={} destination={}", pid,
                           platform::u8text(source), platform::u8text(destination)));
    // The signed manifest is what ties the package to the maker; without it, or with
    // anything that does not verify, nothing is touched.
    if (manifest_path.empty() || signature_path.empty())
      throw std::runtime_error("Update ohne signierte Update-Information abgelehnt; es wurde nichts verändert.");
    // Only the program file this installer is a staged copy of is ever replaced: the copy
    // lies in that program's staging folder and is byte for byte the program itself.
    if (env.self.empty() || index::path_key(resolved(env.self).parent_path()) != index::path_key(staging_dir(destination)) ||
        !fs::is_regular_file(destination, ec) || sha256_file(resolved(env.self)) != sha256_file(destination))
      throw std::runtime_error("Ungültiges Update-Ziel.");
    const SignedManifest handed = read_signed_manifest(manifest_path, signature_path);
    const Release release = verify_release(handed.manifest, handed.signature, env.trust, true);
    const std::string& sha256 = release.sha256;
    if (platform::u8text(source.filename()) != release.file)
      throw std::runtime_error("Die Update-Datei passt nicht zur signierten Update-Information (" + release.file +
                               "); es wurde nichts verändert.");
    if (!fs::is_regular_file(source, ec) || fs::file_size(source, ec) < kMinPackageSize)
      throw std::runtime_error("Heruntergeladene Update-EXE fehlt oder ist unerwartet klein.");
    if (fs::file_size(source, ec) != release.size) throw std::runtime_error(kSizeDiffers);
    if (!env.trust.seen_file.empty()) record_seen(env.trust.seen_file, release);
    ulog.write(fmt::format("Signierte Update-Information geprüft: Version {}, Schlüssel {}", release.version,
                           release.key_id));

    // An exception while waiting counts as CannotOpen, the result for a process that cannot be
    // watched.
    platform::WaitResult waited = platform::WaitResult::CannotOpen;
    try {
      waited = env.wait_for_process(pid, env.starter_wait);
    } catch (...) {
      waited = platform::WaitResult::CannotOpen;
    }
    // Stops here, before the service or the program file is touched, because a program that is
    // still running keeps its file in use.
    if (waited == platform::WaitResult::TimedOut)
      throw std::runtime_error("Anwendung wurde nicht innerhalb von 45 Sekunden beendet.");
    // Without a handle there is no way to see the process end, so a short pause gives it time to
    // finish.
    if (waited == platform::WaitResult::CannotOpen) env.sleep(2s);

    platform::ServiceState state = services.query();
    installed = state.installed;
    // A requested restart starts the service even if it was stopped when queried: with installed
    // true, running false and restart_service true, the result is true.
    was_running = state.running || (installed && restart_service);
    ulog.write(fmt::format("Dienst erkannt: installiert={} running={} restart_requested={}", yes_no(installed),
                           yes_no(was_running), yes_no(restart_service)));

    if (installed) {
      // The exit code is only logged. Whether the service has stopped is decided by the queries
      // below, since a stop command may return before the service has ended.
      auto r = services.service_command(destination, "stop", 30s);
      ulog.write(fmt::format("Dienst stop: rc={} stdout={} stderr={}", r.exit_code, tail(r.out), tail(r.err)));
      bool stopped = false;
      // Makes up to 61 queries with 60 pauses of 500 ms, so it waits about 30 seconds; the last
      // query is not followed by a pause. A service that is no longer registered counts as
      // stopped.
      for (int i = 0; i <= 60; ++i) {
        platform::ServiceState s = services.query();
        if (!(s.installed && s.running)) {
          stopped = true;
          break;
        }
        if (i < 60) env.sleep(500ms);
      }
      if (!stopped) throw std::runtime_error("Windows-Dienst konnte vor dem Update nicht vollständig beendet werden.");
    }

    // Only what this run moved is put back: a backup that is still in the way leaves the
    // working program exactly where it is.
    std::error_code old_backup;
    // Removing a file that does not exist is no error, so only an old backup that cannot be
    // deleted ends the update here.
    fs::remove(backup, old_backup);
    if (old_backup)
      throw std::runtime_error("Altes Backup konnte nicht entfernt werden: " + platform::u8text(backup) + " (" +
                               old_backup.message() + ")");
    // The package is copied beside the program through an opening nobody can write
    // through and hashed on its way, right before the swap: what is checked is exactly
    // what goes in place, whatever happens to the downloaded file meanwhile.
    fs::path incoming = destination;
    // Placed in the program's folder so that putting it in place is a rename and not another copy
    // that could stop halfway.
    incoming += ".new";
    const uintmax_t size =
        copy_verified(source, incoming, sha256,
                      "SHA-256-Prüfung der Update-EXE unmittelbar vor dem Einsetzen fehlgeschlagen; es wurde nichts verändert.",
                      release.size);
    try {
      // Looks at the hashed copy, not the download, since this is the file that will be installed.
      // On a refusal the copy is deleted and the installed program has not been moved.
      check_same_publisher(destination, incoming, env.code_signature);
    } catch (...) {
      fs::remove(incoming, ec);
      throw;
    }
    // Tells the handler below whether the old program has left its place. If the first rename
    // fails it stays false and the destination is not deleted.
    bool moved_away = false;
    try {
      if (fs::exists(destination)) {
        fs::rename(destination, backup);
        moved_away = true;
      }
      fs::rename(incoming, destination);
      if (fs::file_size(destination) != size) throw std::runtime_error("Größenprüfung der installierten EXE fehlgeschlagen.");
      // Set last, so exactly one handler restores the file: failures up to the size check are
      // undone just below, later ones by the outer handler.
      in_place = true;
    } catch (...) {
      fs::remove(incoming, ec);
      if (moved_away && !in_place) {
        // After a failed size check the new file occupies the name and has to go before the backup
        // can return. If the second rename failed there is nothing to remove, and the call does no
        // harm.
        fs::remove(destination, ec);
        fs::rename(backup, destination, ec);
      }
      throw;
    }
    // And once more where it now lies, before anything starts it: a difference rolls back.
    if (sha256_file(destination) != sha256) throw std::runtime_error("SHA-256-Prüfung der installierten EXE fehlgeschlagen.");
    // The download is deleted only after the installed file has passed its final hash; a failure
    // to delete it does not undo the update.
    fs::remove(source, ec);
    ulog.write(fmt::format("Neue EXE eingesetzt: {} Bytes", fs::file_size(destination)));

    if (installed) {
      // Registered again in place, not removed and created anew: the service's own account
      // may change its registration but not create one, and a new one would lose the
      // rights granted on it.
      auto r = services.service_command(destination, "install", 30s);
      ulog.write(fmt::format("Dienst install: rc={} stdout={} stderr={}", r.exit_code, tail(r.out), tail(r.err)));
      if (r.exit_code != 0)
        throw std::runtime_error(
            fmt::format("Windows-Dienst konnte nach dem Update nicht 'install' werden (Code {}).", r.exit_code));
      if (was_running) {
        auto r = services.service_command(destination, "start", 30s);
        ulog.write(fmt::format("Dienst start: rc={} stdout={} stderr={}", r.exit_code, tail(r.out), tail(r.err)));
        if (r.exit_code != 0)
          throw std::runtime_error(
              fmt::format("Windows-Dienst konnte nach dem Update nicht gestartet werden (Code {}).", r.exit_code));
      }
    }

    // The backup path goes to the new version as an argument. A false result is only logged,
    // whereas an exception reaches the handler below and rolls the update back.
    if (env.start(destination, {"--post-update", platform::u8text(backup)}, destination.parent_path()))
      ulog.write("Neue Version erfolgreich gestartet.");
    else  // the update stands; only its first start is left to the user
      ulog.write("Neue Version eingesetzt; sie wird nicht mit Administratorrechten gestartet und muss von Hand "
                 "gestartet werden.");
    return 0;
  } catch (const std::exception& e) {
    const std::string error = e.what();
    ulog.write("Update fehlgeschlagen: " + error);
    // Applies only to failures after the completed swap. The backup must still exist, because the
    // next steps delete the installed file.
    if (in_place && fs::exists(backup, ec)) {
      try {
        if (installed) {
          // A failing stop is ignored: restoring the program file matters more, and the service
          // may not have been started yet.
          try {
            services.service_command(destination, "stop", 15s);
          } catch (...) {
          }
        }
        fs::remove(destination);
        fs::rename(backup, destination);
        ulog.write("Rollback auf vorherige EXE erfolgreich.");
        // The service is registered again with the restored file. This has its own handler, so a
        // service error is logged and the old program is still started.
        if (installed) {
          try {
            auto r = services.service_command(destination, "install", 20s);
            ulog.write(fmt::format("Rollback Dienst install: rc={}", r.exit_code));
            if (was_running) {
              auto s = services.service_command(destination, "start", 20s);
              ulog.write(fmt::format("Rollback Dienst start: rc={}", s.exit_code));
            }
          } catch (const std::exception& re) {
            ulog.write(std::string("Rollback Dienst fehlgeschlagen: ") + re.what());
          }
        }
        try {
          env.start(destination, {}, destination.parent_path());
        } catch (...) {
        }
      } catch (const std::exception& re) {
        ulog.write(std::string("Rollback fehlgeschlagen: ") + re.what());
      }
    }
    const std::string text = "Das Update konnte nicht installiert werden.\n\n" + error + "\n\nDetails: " + platform::u8text(log_path);
    // An unset interactive function counts as interactive. In a session without a user a message
    // box would wait for an answer nobody can give, so there the text goes to the log alone.
    if (!env.interactive || env.interactive()) {
      try {
        env.error_box("Kestrelynx Pro Update", text);
      } catch (...) {
      }
    } else {
      ulog.write("Keine interaktive Sitzung: Fehlermeldung nur im Update-Protokoll.");
    }
    return 1;
  }
}

// Records the installed version and the backup path. Any std::exception is logged and not passed
// on, so a record that cannot be written does not keep the new version from running.
void finish_post_update(const fs::path& backup, const fs::path& updates_dir) {
  try {
    fs::create_directories(updates_dir);
    nlohmann::ordered_json j;
    j["version"] = base::APP_VERSION;
    j["installed_at"] = timefmt::local_iso_now();
    j["backup"] = platform::u8text(backup);
    std::ofstream out(updates_dir / "last_update.json", std::ios::binary | std::ios::trunc);
    out << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!out) throw std::runtime_error("last_update.json kann nicht geschrieben werden");
    log::info("Update auf {} gestartet; Backup: {}", base::APP_VERSION, platform::u8text(backup));
  } catch (const std::exception& e) {
    log::write_with_trace("Post-Update fehlgeschlagen", e);
  }
}

// The extension is tested before the digest, so a .zip without a digest gives FolderOnly and an
// .exe without one gives NotVerified. An .msi goes to Msi even when the service is running; only
// an .exe depends on that.
Route choose_route(const fs::path& package, bool service_running, bool has_digest) {
  std::string ext = lower(platform::u8text(package.extension()));
  if (ext != ".exe" && ext != ".msi") return Route::FolderOnly;
  // Nothing the program starts with administrator or service rights goes unchecked.
  if (!has_digest) return Route::NotVerified;
  if (ext == ".msi") return Route::Msi;
  return service_running ? Route::Service : Route::Elevated;
}

std::string route_message(Route route) {
  switch (route) {
    case Route::FolderOnly:
      return "Das Updatepaket wurde heruntergeladen. Der Zielordner wurde geöffnet.";
    case Route::NotVerified:
      return "Das Updatepaket wurde heruntergeladen, aber nicht automatisch installiert, weil das Update-Manifest "
             "keine SHA-256-Prüfsumme enthält. Der Zielordner wurde geöffnet.";
    case Route::Service:
      return "Update wird vom Windows-Dienst installiert …";
    case Route::Msi:
    case Route::Elevated:
      // An empty text tells the caller that these two routes have no message of their own.
      return {};
  }
  return {};
}

// Writes to a .tmp file in the same folder and renames it, so a reader of request_path never meets
// half a request. The source is stored resolved, because the reading process may have another
// working directory.
void write_update_request(const fs::path& request_path, const std::string& version, const std::string& file_name,
                          const std::string& sha256, const fs::path& source) {
  fs::create_directories(request_path.parent_path());
  nlohmann::ordered_json j;
  j["version"] = version;
  j["file"] = file_name;
  j["sha256"] = sha256;
  j["source"] = platform::u8text(resolved(source));
  j["requested_at"] = timefmt::local_iso_now();
  fs::path tmp = request_path;
  tmp.replace_extension(".tmp");
  {
    // The inner block closes the stream before the rename, which Windows would refuse for a file
    // still open this way.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!out) throw std::runtime_error("Update-Anforderung kann nicht geschrieben werden: " + platform::u8text(tmp));
  }
  fs::rename(tmp, request_path);
}

// The process id keeps copies of different processes apart: prefix "Kestrelynx-Updater" and pid
// 1234 give Kestrelynx-Updater-1234.exe.
fs::path make_updater_copy(const fs::path& running_exe, const fs::path& updates_dir, long pid,
                           const std::string& prefix) {
  fs::create_directories(updates_dir);
  fs::path copy = updates_dir / platform::u8path(prefix + "-" + std::to_string(pid) + ".exe");
  platform::copy_with_times(running_exe, copy);
  return copy;
}

// The values are positional and follow the parameters of run_self_update_helper: pid, package,
// program, "1" in the place of restart_service, manifest, signature. A new value belongs at the
// end, where the relay already appends one.
std::vector<std::string> installer_arguments(long pid, const fs::path& package, const fs::path& running_exe,
                                             const fs::path& manifest, const fs::path& signature) {
  return {"--apply-update",           std::to_string(pid),         platform::u8text(package),
          platform::u8text(running_exe), "1", platform::u8text(manifest), platform::u8text(signature)};
}

// Does not replace the program itself. It verifies the signed manifest first, stages the package
// and starts the staged installer with the staged paths, so later changes to the original files
// have no effect. Returns 0 once the copy has been started, not when the update is done.
int relay_to_staged_copy(const fs::path& self, long pid, const fs::path& source, const fs::path& destination,
                         const fs::path& manifest, const fs::path& signature, const Trust& trust,
                         const std::function<void(const fs::path&, const std::vector<std::string>&,
                                                  const fs::path&)>& start) {
  UpdateLog ulog(resolved(destination));
  try {
    if (manifest.empty() || signature.empty())
      throw std::runtime_error("Update ohne signierte Update-Information abgelehnt; es wurde nichts verändert.");
    const SignedManifest handed = read_signed_manifest(manifest, signature);
    const Release release = verify_release(handed.manifest, handed.signature, trust, true);
    if (platform::u8text(resolved(source).filename()) != release.file)
      throw std::runtime_error("Die Update-Datei passt nicht zur signierten Update-Information (" + release.file +
                               "); es wurde nichts verändert.");
    std::error_code ec;
    if (fs::file_size(resolved(source), ec) != release.size) throw std::runtime_error(kSizeDiffers);
    // Names the staged copy after this process, while pid remains the application that has to end
    // first.
    const long own = platform::current_pid();
    const Staged staged =
        stage_release(release, resolved(source), destination, own, "Kestrelynx-Updater",
                      "SHA-256-Prüfung der Update-EXE ist fehlgeschlagen; es wurde nichts verändert.");
    fs::remove(resolved(source), ec);  // the checked copy is the one installed
    std::vector<std::string> args =
        installer_arguments(pid, staged.package, resolved(destination), staged.manifest, staged.signature);
    args.push_back(std::to_string(own));  // the copy waits for this process too
    start(staged.installer, args, staged.installer.parent_path());
    ulog.write("Update-Helfer aus geschütztem Ordner gestartet: " + platform::u8text(staged.installer));
    return 0;
  } catch (const std::exception& e) {
    ulog.write(std::string("Update fehlgeschlagen: ") + e.what());
    return 1;
  }
}

}  // namespace kx::update

namespace kx::update {

// The request is written completely before the trigger, so whoever reacts to the trigger finds a
// finished file.
void hand_over_to_service(const fs::path& request_path, const fs::path& trigger_path, const Offer& offer,
                          const fs::path& package) {
  write_update_request(request_path, offer.version, platform::u8text(package.filename()),
                       _normalize_sha256(offer.sha256), package);
  coord::write_trigger_file(trigger_path);
  log::info("Update an privilegierten Windows-Dienst übergeben: {}", offer.version);
}

// Elevates the installed program, not the downloaded package, and hands it the package path as an
// argument. The pid passed on is that of the calling process, so the caller has to exit soon: the
// helper gives up when its wait for that process times out.
void start_elevated_installer(const fs::path& running_exe, const fs::path& package, const Offer& offer) {
  const long pid = platform::current_pid();
  const fs::path program = resolved(running_exe);
  // Handed over as the maker signed it: the installer verifies it again itself.
  const fs::path manifest = resolved(package).parent_path() / "update.json";
  const fs::path signature = resolved(package).parent_path() / "update.json.minisig";
  // Both files must exist before the elevated start, which receives only their paths.
  write_signed_manifest({offer.release.manifest, offer.release.signature}, manifest, signature);
  platform::start_elevated(program, installer_arguments(pid, resolved(package), program, manifest, signature),
                           program.parent_path(),
                           "Administratorrechte für das Update wurden nicht erteilt oder der Update-Helfer konnte "
                           "nicht gestartet werden.");
  log::info("Update-Fallback mit Administratorrechten gestartet: {}", platform::u8text(program));
}

}  // namespace kx::update
