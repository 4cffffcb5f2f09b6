/*
 * Turns the index settings into an opened backend, a status answer, a lock holder or a repair of
 * the local file, and rewrites those settings when a team index is chosen. team_index decides
 * between the two kinds; on the team side, opening, asking and looking up the lock go through
 * connect_info. Nothing is cached here, so changed settings take effect with the next call.
 */
#include "run/index_backend.h"
#include "index/sqlite/health.h"

#include <stdexcept>

#include "index/pg/team.h"
#include "index/sqlite/pdf_index.h"
#include "net/shares.h"
#include "util/text.h"

namespace kx::run {

namespace {

// The connection the settings name, with the protected password joined in memory.
index::TeamConnection connect_info(const base::Settings& s) {
  const std::string dsn = base::setting_text_or(s, "postgres_dsn", "");
  if (dsn.empty())
    throw std::runtime_error("Für den Team-Index auf PostgreSQL fehlt die Verbindungsangabe (postgres_dsn).");
  // set_postgres_dsn stores the string without a password, so one found here came in another way,
  // such as an edited settings.json. It is refused rather than used.
  if (!index::split_team_password(dsn).second.empty())
    throw std::runtime_error(
        "postgres_dsn enthält ein Kennwort im Klartext. Bitte die Verbindung mit "
        "\"kestrelynx-cli postgres\" neu eintragen (das Kennwort wird dann geschützt gespeichert) "
        "oder das Kennwort in der Kennwortdatei von PostgreSQL hinterlegen.");
  return {dsn, net::unprotect_service_secret(base::setting_text_or(s, "postgres_password", "")), 0};
}

}  // namespace

// The comparison is exact: without the key the local file is meant, while "PostgreSQL" with
// capitals throws instead of falling back to SQLite.
bool team_index(const base::Settings& s) {
  const std::string backend = base::setting_text_or(s, "index_backend", "sqlite");
  if (backend == "sqlite") return false;
  if (backend == "postgresql") return true;
  throw std::runtime_error("Unbekannter Wert für index_backend: \"" + backend +
                           "\" (erlaubt sind \"sqlite\" und \"postgresql\").");
}

std::shared_ptr<index::Backend> open_backend(const base::Settings& s, const base::DataPaths& paths) {
  if (!team_index(s)) return std::make_shared<index::PdfIndex>(paths.db_path);
  return index::open_team_index(connect_info(s));
}

void set_postgres_dsn(base::Settings& s, const std::string& dsn, const std::string& given) {
  if (text::strip(dsn).empty())
    throw std::runtime_error("Für den Team-Index auf PostgreSQL fehlt die Verbindungsangabe.");
  auto [rest, password] = index::split_team_password(dsn);
  if (auto why = index::team_transport_problem(rest)) throw std::runtime_error(*why);
  if (!given.empty()) password = given;
  if (text::sanitize_utf8(password) != password)
    throw std::runtime_error("Das Kennwort der Datenbank enthält Zeichen, die kein gültiges UTF-8 sind.");
  // Stays empty when no password is given and the string differs from the stored one. The
  // comparison is of text: going from "host=a dbname=x" to "host=b dbname=x" drops the stored
  // password, and so does a mere reordering of the same parts.
  std::string stored;
  if (password.empty() && rest == base::setting_text_or(s, "postgres_dsn", "")) {
    stored = base::setting_text_or(s, "postgres_password", "");
  } else if (!password.empty()) {
    stored = net::protect_service_secret(password);
    if (stored.empty())
      throw std::runtime_error(
          "Das Kennwort der Datenbank kann auf diesem System nicht geschützt gespeichert werden. Bitte die "
          "Verbindungsangabe ohne Kennwort eintragen und das Kennwort in der Kennwortdatei von PostgreSQL "
          "(.pgpass) hinterlegen.");
  }
  // Written only after the checks above, so a throw leaves the settings as they were.
  s["index_backend"] = "postgresql";
  s["postgres_dsn"] = rest;
  s["postgres_password"] = stored;
}

std::string team_index_server(const base::Settings& s) {
  return index::describe_team_server(base::setting_text_or(s, "postgres_dsn", ""));
}

TeamIndexState team_index_state(const base::Settings& s, int timeout_seconds) {
  TeamIndexState st;
  st.server = team_index_server(s);
  index::TeamConnection info;
  try {
    info = connect_info(s);
    // An unreadable string, or one without a checked connection, is a setting to mend.
    if (auto why = index::team_transport_problem(info.dsn)) throw std::runtime_error(*why);
  } catch (const std::exception& e) {
    // Marks an error found before the server was asked, so that a bad setting can be told from a
    // server that does not answer.
    st.setting_error = true;
    st.error = e.what();
    return st;
  }
  info.connect_timeout = timeout_seconds;
  index::read_team_state(info, st);
  return st;
}

std::optional<coord::LockRecord> team_lock_holder(const base::Settings& s) {
  if (!team_index(s)) return std::nullopt;
  return index::team_lock_holder(connect_info(s));
}

// Works on the local file whatever index_backend says.
std::vector<std::string> rebuild_local_index(const base::DataPaths& paths) {
  return index::rebuild_damaged_index(paths.db_path);
}

}  // namespace kx::run
