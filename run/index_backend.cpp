#include "run/index_backend.h"

#include <stdexcept>

#include "index/sqlite/pdf_index.h"
#include "net/shares.h"
#include "util/text.h"
#ifdef KX_HAVE_POSTGRES
#include "index/pg/pg_run_lock.h"
#include "index/pg/pg_index.h"
#endif

namespace kx::run {

namespace {

#ifdef KX_HAVE_POSTGRES
pg::ConnectInfo connect_info(const base::Settings& s) {
  const std::string dsn = base::setting_text_or(s, "postgres_dsn", "");
  if (dsn.empty())
    throw std::runtime_error("Für den Team-Index auf PostgreSQL fehlt die Verbindungsangabe (postgres_dsn).");
  if (!pg::split_password(dsn).second.empty())
    throw std::runtime_error(
        "postgres_dsn enthält ein Kennwort im Klartext. Bitte die Verbindung mit "
        "\"kestrelynx-cli postgres\" neu eintragen (das Kennwort wird dann geschützt gespeichert) "
        "oder das Kennwort in der Kennwortdatei von PostgreSQL hinterlegen.");
  return {dsn, net::unprotect_service_secret(base::setting_text_or(s, "postgres_password", ""))};
}

class PgTeamLock : public TeamRunLock {
 public:
  PgTeamLock(pg::ConnectInfo info, const std::string& owner) : lock_(std::move(info), owner) {}
  bool acquire() override { return lock_.acquire(); }
  void release() noexcept override { lock_.release(); }
  void record_end(const base::Json& fields) noexcept override { lock_.record_end(fields); }

 private:
  index::PgRunLock lock_;
};
#endif

#ifndef KX_HAVE_POSTGRES
[[noreturn]] void no_postgres() {
  throw std::runtime_error(
      "Dieses Programm wurde ohne PostgreSQL-Anbindung gebaut; der Team-Index (index_backend \"postgresql\") "
      "steht hier nicht zur Verfügung.");
}
#endif

}  // namespace

bool team_index(const base::Settings& s) {
  const std::string backend = base::setting_text_or(s, "index_backend", "sqlite");
  if (backend == "sqlite") return false;
  if (backend == "postgresql") return true;
  throw std::runtime_error("Unbekannter Wert für index_backend: \"" + backend +
                           "\" (erlaubt sind \"sqlite\" und \"postgresql\").");
}

std::shared_ptr<index::Backend> open_backend(const base::Settings& s, const base::DataPaths& paths) {
  if (!team_index(s)) return std::make_shared<index::PdfIndex>(paths.db_path);
#ifdef KX_HAVE_POSTGRES
  return std::make_shared<index::PgIndex>(connect_info(s));
#else
  no_postgres();
#endif
}

void set_postgres_dsn(base::Settings& s, const std::string& dsn, const std::string& given) {
#ifdef KX_HAVE_POSTGRES
  if (text::strip(dsn).empty())
    throw std::runtime_error("Für den Team-Index auf PostgreSQL fehlt die Verbindungsangabe.");
  auto [rest, password] = pg::split_password(dsn);
  if (!given.empty()) password = given;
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
  s["index_backend"] = "postgresql";
  s["postgres_dsn"] = rest;
  s["postgres_password"] = stored;
#else
  (void)s;
  (void)dsn;
  (void)given;
  no_postgres();
#endif
}

std::string team_index_server(const base::Settings& s) {
#ifdef KX_HAVE_POSTGRES
  return pg::describe(base::setting_text_or(s, "postgres_dsn", ""));
#else
  (void)s;
  return "PostgreSQL";
#endif
}

TeamIndexState team_index_state(const base::Settings& s, int timeout_seconds) {
  TeamIndexState st;
  st.server = team_index_server(s);
  try {
#ifdef KX_HAVE_POSTGRES
    pg::ConnectInfo info;
    try {
      info = connect_info(s);
      pg::split_password(info.dsn);  // an unreadable string is a setting, not the server
    } catch (...) {
      st.setting_error = true;
      throw;
    }
    info.connect_timeout = timeout_seconds;
    pg::Connection c(info);
    st.reachable = true;
    // The desktop only reads: it looks for the tables and leaves making them to a run.
    pg::Result tables = c.exec(
        "SELECT to_regclass('files') IS NOT NULL AND to_regclass('pages') IS NOT NULL"
        " AND to_regclass('run_holder') IS NOT NULL AND to_regclass('search_meta') IS NOT NULL");
    st.schema = tables.text(0, 0) == "t";
    if (!st.schema) return st;
    st.stats = index::pg_stats(c);
    st.holder = index::PgRunLock::current(c);
    st.last_run = index::PgRunLock::last_run(c);
#else
    (void)timeout_seconds;
    st.setting_error = true;
    no_postgres();
#endif
  } catch (const std::exception& e) {
    st.error = e.what();
  }
  return st;
}

std::unique_ptr<TeamRunLock> team_run_lock(const base::Settings& s, const std::string& owner) {
  if (!team_index(s)) return nullptr;
#ifdef KX_HAVE_POSTGRES
  const pg::ConnectInfo info = connect_info(s);
  index::PgIndex schema(info);  // the holder's row needs its table on a new database
  return std::make_unique<PgTeamLock>(info, owner);
#else
  (void)owner;
  no_postgres();
#endif
}

std::optional<coord::LockRecord> team_lock_holder(const base::Settings& s) {
  if (!team_index(s)) return std::nullopt;
#ifdef KX_HAVE_POSTGRES
  return index::PgRunLock::current(connect_info(s));
#else
  no_postgres();
#endif
}

}  // namespace kx::run
