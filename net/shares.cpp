/*
 * Stores network passwords in protected form, connects shares and tests whether a folder can be
 * reached within a time limit. The probe runs a check on a detached thread and waits for it; the
 * default check connects the share first, if asked to, and then looks for the folder. Failures
 * mostly come back as a false flag with a German message, or as an empty string for the password
 * functions, with the cause logged.
 */
#include "net/shares.h"
#include "platform/u8path.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "util/text.h"
#include "net/network_paths.h"
#include "platform/network.h"
#include "platform/process.h"

namespace kx::net {

namespace {

std::string base64_encode(const std::string& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 8 + 1. The resize below drops the NUL again.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_decode(const std::string& text) {
  // Length and alphabet are checked beforehand because EVP_DecodeBlock itself skips white space at
  // the ends of its input.
  if (text.size() % 4 != 0) throw std::runtime_error("ungültiges Base64");
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      throw std::runtime_error("ungültiges Base64");
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("ungültiges Base64");
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" yields n = 3 with two pad characters,
  // leaving the single byte "A".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// An empty result can mean an empty value, another system or a failure; only the log tells a
// failure apart.
std::string protect_service_secret(const std::string& value) {
  if (value.empty() || !platform::is_windows()) return {};
  try {
    // The form holds the UTF-8 bytes of a password: other bytes would come back as a
    // different password, or as none.
    if (text::sanitize_utf8(value) != value) throw std::invalid_argument("Das Kennwort ist kein gültiges UTF-8");
    auto blob = platform::protect_local_machine(value);
    return blob ? base64_encode(*blob) : std::string();
  } catch (const std::exception& e) {
    log::write_with_trace("Netzwerkkennwort konnte nicht verschlüsselt werden", e);
    return {};
  }
}

// Undoes protect_service_secret in reverse order. Malformed Base64 throws inside the try block, so
// it too ends in a log entry and an empty string.
std::string unprotect_service_secret(const std::string& value) {
  if (value.empty() || !platform::is_windows()) return {};
  try {
    auto data = platform::unprotect(base64_decode(value));
    if (data && text::sanitize_utf8(*data) != *data)
      throw std::runtime_error("Das entschlüsselte Kennwort ist kein gültiges UTF-8");
    return data ? *data : std::string();
  } catch (const std::exception& e) {
    log::write_with_trace("Netzwerkkennwort konnte vom Dienst nicht entschlüsselt werden", e);
    return {};
  }
}

// Any code not handled separately is a failure whose number goes into the message, since that is
// what a user can look up.
std::pair<bool, std::string> share_connection_result(const std::string& share, unsigned long rc) {
  // 85: the share is connected already (with these credentials or the session's own).
  if (rc == 0 || rc == 85) return {true, ""};
  if (rc == 1219)
    return {false, "Für diesen Server besteht bereits eine Verbindung mit anderen Zugangsdaten (Windows-Fehler 1219)."};
  return {false, fmt::format("Netzwerkverbindung zu {} fehlgeschlagen (Windows-Fehler {}).", share, rc)};
}

std::pair<bool, std::string> connect_unc_path(const std::string& path, const std::string& username,
                                              const std::string& password) {
  auto share = unc_share_root(path);
  // Success here means only that there is nothing to connect; whether the folder exists is not
  // tested.
  if (!share) return {true, ""};
  if (!platform::is_windows()) {
    std::error_code ec;
    // Off Windows no connection is made and the credentials go unused. The message stays empty
    // even on failure, so default_root_check puts in its own text.
    return {std::filesystem::is_directory(platform::u8path(path), ec), ""};
  }
  try {
    return share_connection_result(*share, platform::add_share_connection(*share, username, password));
  } catch (const std::exception& e) {
    return {false, fmt::format("Netzwerkverbindung zu {} fehlgeschlagen: {}", *share, e.what())};
  }
}

RootCheck default_root_check(const std::string& username, const std::string& password, bool connect_unc) {
  // Captures copies, because the check may still be running on the probe thread when the caller's
  // strings are gone.
  return [username, password, connect_unc](const std::string& path) -> std::pair<bool, std::string> {
    // A failed connection ends the check with its own message, which says more than "folder not
    // reachable" would.
    if (connect_unc && path.rfind("\\\\", 0) == 0) {
      auto [ok, message] = connect_unc_path(path, username, password);
      if (!ok) return {false, message.empty() ? "UNC-Verbindung nicht verfügbar" : message};
    }
    std::error_code ec;
    // The overload with an error code reports an unreachable path as false instead of throwing.
    bool exists = std::filesystem::is_directory(platform::u8path(path), ec);
    return {exists, exists ? "" : "Ordner nicht erreichbar"};
  };
}

std::pair<bool, std::string> probe_index_root_with(const std::string& path, double timeout, RootCheck check) {
  // Shared with the probe thread, which may outlive this call after a time-out.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool reachable = false;
    std::string message;
  };
  auto state = std::make_shared<State>();
  // Detached, since joining would wait for a hanging network call and defeat the time limit.
  std::thread([state, path, check = std::move(check)] {
    platform::set_thread_name("root-probe");
    bool ok = false;
    std::string message;
    // An exception leaving a thread ends the whole program, so every one is turned into an
    // unreachable result with a message.
    try {
      std::tie(ok, message) = check(path);
    } catch (const std::exception& e) {
      ok = false;
      message = e.what();
    } catch (...) {
      ok = false;
      message = "Unbekannter Fehler";
    }
    std::lock_guard lock(state->m);
    state->reachable = ok;
    state->message = message;
    state->finished = true;
    state->cv.notify_all();
  }).detach();
  // A timeout of 0 still waits 0.2 s, enough for a quick local folder to answer; the time-out
  // message names the value asked for.
  const double wait = std::max(timeout, 0.2);
  std::unique_lock lock(state->m);
  // The predicate also covers an answer that came before the wait began. After a time-out the
  // thread runs on, and its late result goes into a State nobody reads.
  if (!state->cv.wait_for(lock, std::chrono::duration<double>(wait), [&] { return state->finished; }))
    return {false, fmt::format("Zeitüberschreitung nach {:.1f} s", timeout)};
  return {state->reachable, state->message};
}

std::pair<bool, std::string> probe_index_root(const std::string& path, double timeout, const std::string& username,
                                              const std::string& password, bool connect_unc) {
  return probe_index_root_with(path, timeout, default_root_check(username, password, connect_unc));
}

}  // namespace kx::net
