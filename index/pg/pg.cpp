/*
 * Turns libpq calls into owned results and German exceptions, and settles beforehand what a
 * connection string may do and show. The Connection constructor first asks transport_problem, then
 * connects. After that each plain or prepared statement passes through checked, which either hands
 * over a Result or throws. Pipelined statements take another path: send_pipeline queues them and
 * counts them in pipeline_statements_, and finish_pipeline must then collect that many outcomes
 * before the connection is used for anything else. Server and parser messages go through trimmed
 * and mask_secrets before they reach an exception or an outcome.
 */
#include "index/pg/pg.h"

#include <cstdlib>
#include <memory>
#include <regex>

#include "util/text.h"

namespace kx::pg {

namespace {

// libpq's own texts are English, but on Windows it adds the system's socket error texts,
// which arrive in the ANSI code page: they must not break the UTF-8 of our messages.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return text::sanitize_utf8(s);
}

// PQconninfoParse returns one array allocated by libpq, so the pointer to its first entry owns the
// whole and must go back through PQconninfoFree, not delete.
struct ConninfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, ConninfoFree>;

// Gives libpq's full option array, ended by an entry whose keyword is null. Options the string
// does not set have a null val, because no defaults are filled in, so callers must skip those.
Options parse(const std::string& dsn) {
  char* err = nullptr;
  Options opts(PQconninfoParse(dsn.c_str(), &err));
  if (!opts) {
    // The message stays null when libpq ran out of memory. It is copied here because the buffer is
    // freed before the throw.
    std::string why = err ? trimmed(err) : "Speichermangel";
    PQfreemem(err);
    throw PgError("Die PostgreSQL-Verbindungsangabe (postgres_dsn) ist ungültig: " + mask_secrets(why));
  }
  return opts;
}

// Quotes a value for a keyword=value string: it's becomes 'it\'s'. Quoting even plain values keeps
// empty ones and those with blanks in one piece.
std::string quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

void array_element(std::string& array, std::string_view v) {
  // A length above 1 means something already follows the opening brace: "{" becomes {"a" without a
  // comma, then {"a","b" with one.
  if (array.size() > 1) array += ',';
  array += '"';
  for (char ch : v) {
    // Inside the quotes only these two characters are special; commas, braces and the word NULL
    // are taken as plain text.
    if (ch == '"' || ch == '\\') array += '\\';
    array += ch;
  }
  array += '"';
}

std::string mask_secrets(std::string text, const std::string& password) {
  // Matches a quoted value with its backslash escapes, or an unquoted one up to a blank or quote.
  // The keyword is not anchored, so sslpassword=x is masked as well.
  static const std::regex keyword(R"((password\s*=\s*)('(\\.|[^'\\])*'|[^\s']+))", std::regex::icase);
  static const std::regex uri(R"((postgres(ql)?://[^:/@\s]*):[^@\s]*@)", std::regex::icase);
  text = std::regex_replace(text, keyword, "$1***");
  text = std::regex_replace(text, uri, "$1:***@");
  // Searched literally, since a password may hold regex characters. Going on 3 characters later
  // skips the stars just written, so a password of "*" cannot match them without end; an empty one
  // would match everywhere, hence the guard.
  if (!password.empty())
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
      text.replace(at, password.size(), "***");
  return text;
}

std::pair<std::string, std::string> split_password(const std::string& dsn) {
  Options opts = parse(dsn);
  std::string password, rest;
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    if (std::string_view(o->keyword) == "password") {
      password = o->val;
      continue;
    }
    if (!rest.empty()) rest += ' ';
    rest += std::string(o->keyword) + "=" + quoted(o->val);
  }
  // Without a password, or with an empty one, the string goes back exactly as it was written.
  if (password.empty()) return {dsn, ""};
  return {rest, password};
}

std::string describe(const std::string& dsn) {
  Options opts;
  // Used for display, so an unreadable string is shown masked instead of raising the parser's
  // error.
  try {
    opts = parse(dsn);
  } catch (const PgError&) {
    return mask_secrets(dsn);
  }
  std::string host, port, dbname, user;
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    const std::string_view k(o->keyword);
    // The name wins over the address in whichever order they come: hostaddr fills only an empty
    // host, and a later host overwrites it.
    if (k == "host" || (k == "hostaddr" && host.empty())) host = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") dbname = o->val;
    if (k == "user") user = o->val;
  }
  // libpq's own defaults: the user's name for the database, the local socket for the host.
  std::string out = dbname.empty() ? (user.empty() ? std::string("Standarddatenbank") : user) : dbname;
  // With dbname=team host=db port=5433 user=anna the result is "team auf db:5433 (Benutzer anna)".
  out += " auf " + (host.empty() ? std::string("diesem Rechner") : host);
  if (!port.empty()) out += ":" + port;
  if (!user.empty()) out += " (Benutzer " + user + ")";
  return out;
}

namespace {

// A host that is this machine: a socket folder, "localhost" or a loopback address.
bool local_host(const std::string& h) {
  // An empty host means libpq's default on this machine; a leading @ names a socket in the
  // abstract namespace.
  if (h.empty() || h[0] == '/' || h[0] == '@' || h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8, written out in full.
  static const std::regex loopback(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  // The whole text must match, so a name such as 127.0.0.1.example.org does not count as local.
  return std::regex_match(h, loopback);
}

// Splits at commas and keeps empty entries, so positions in the host and address lists still
// correspond: "a,,b" gives three. Empty text gives one empty entry, not none.
std::vector<std::string> listed(const std::string& v) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t comma; (comma = v.find(',', from)) != std::string::npos; from = comma + 1)
    out.push_back(v.substr(from, comma - from));
  out.push_back(v.substr(from));
  return out;
}

}  // namespace

// Judges each server the string lists, because libpq may try them in turn: a single one elsewhere
// is enough for a refusal.
std::optional<std::string> transport_problem(const std::string& dsn) {
  Options opts = parse(dsn);
  std::string host, hostaddr, sslmode;
  bool host_given = false, mode_given = false;
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    const std::string_view k(o->keyword);
    if (k == "host") host = o->val, host_given = true;
    if (k == "hostaddr") hostaddr = o->val, host_given = true;
    if (k == "sslmode") sslmode = o->val, mode_given = true;
  }
  // What libpq itself falls back to when the string leaves them out.
  if (!host_given)
    if (const char* env = std::getenv("PGHOST"); env && *env) host = env;
  if (!host_given)
    if (const char* env = std::getenv("PGHOSTADDR"); env && *env) hostaddr = env;
  if (!mode_given)
    if (const char* env = std::getenv("PGSSLMODE"); env && *env) sslmode = env;
  // Both modes check the server's certificate, so it no longer matters where the hosts lie.
  if (sslmode == "verify-full" || sslmode == "verify-ca") return std::nullopt;
  // The address, where given, is where libpq connects; the name is then only checked
  // against the certificate.
  const std::vector<std::string> hosts = listed(host), addrs = listed(hostaddr);
  // Host and address are paired by position, and the shorter list is filled up with empty entries.
  // At least one pass is made, as listed never returns an empty list.
  for (size_t i = 0; i < std::max(hosts.size(), addrs.size()); ++i) {
    const std::string& a = i < addrs.size() ? addrs[i] : std::string();
    const std::string& h = i < hosts.size() ? hosts[i] : std::string();
    const std::string& target = a.empty() ? h : a;
    if (local_host(target)) continue;
    // Names the server as the user wrote it, by address only when there is no name. "prefer" is
    // libpq's default when no mode is set.
    return "Der Team-Server „" + (h.empty() ? a : h) +
           "“ liegt nicht auf diesem Rechner: Die Verbindung dorthin muss verschlüsselt sein und den Server "
           "prüfen, sonst kann jeder im Netz die Seitentexte mitlesen oder Treffer fälschen. Bitte in der "
           "Verbindungsangabe „sslmode=verify-full“ angeben und mit „sslrootcert=…“ das Zertifikat der "
           "Zertifizierungsstelle des Servers nennen (jetzt: sslmode=" +
           (sslmode.empty() ? std::string("prefer") : sslmode) + ").";
  }
  return std::nullopt;
}

// NULL and empty text both come out as 0; a caller that must tell them apart asks is_null first.
// Text that is no number makes std::stoll throw.
int64_t Result::int64(int row, int col) const {
  const char* v = PQgetvalue(r_, row, col);
  return v && *v ? std::stoll(v) : 0;
}

// The count is empty text for commands that have none, such as BEGIN, and then reads as 0.
int Result::affected() const {
  const char* n = PQcmdTuples(r_);
  return n && *n ? std::stoi(n) : 0;
}

Connection::Connection(const ConnectInfo& info) : password_(info.password) {
  // An unreadable string is told as such, not as an unreachable server; a server
  // elsewhere is only spoken to over a checked, encrypted connection.
  if (auto why = transport_problem(info.dsn)) throw PgError(*why);
  // Later entries override what the string says: the text encoding always, the
  // password when one was stored apart; the time limit only where the string has none.
  std::vector<const char*> keys{"connect_timeout", "dbname", "client_encoding", "application_name"};
  // The arrays hold bare pointers, so the strings behind them, timeout included, must live until
  // the connect call returns.
  std::vector<const char*> values{"10", info.dsn.c_str(), "UTF8", "kestrelynx"};
  const std::string timeout = std::to_string(info.connect_timeout);
  if (info.connect_timeout > 0) {
    keys.push_back("connect_timeout");
    values.push_back(timeout.c_str());
  }
  if (!info.password.empty()) {
    keys.push_back("password");
    values.push_back(info.password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The 1 lets libpq expand the connection string where dbname stands in the list. With
  // connect_timeout=5 in the string, that beats the leading 10, and a positive
  // info.connect_timeout beats both.
  conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn_) throw PgError("Keine Verbindung zur PostgreSQL-Datenbank: Speichermangel");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message belongs to the connection and must be copied before PQfinish. The handle is
    // closed by hand because the destructor does not run when a constructor throws.
    std::string why = mask_secrets(trimmed(PQerrorMessage(conn_)), password_);
    PQfinish(conn_);
    conn_ = nullptr;
    throw PgError("Keine Verbindung zur PostgreSQL-Datenbank (postgres_dsn): " + why);
  }
  // Server notices (an over-long word left out of the index) are not the user's business.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

// Values are sent as text, a null pointer standing for NULL, and the server infers the parameter
// types. The extended protocol used here takes one statement per call.
Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& v : params) values.push_back(v ? v->c_str() : nullptr);
  const std::string query(sql);
  return checked(PQexecParams(conn_, query.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                              nullptr, 0));
}

// PQexec accepts several statements separated by semicolons. Unless they contain transaction
// commands of their own, they run as one transaction.
Result Connection::exec_commands(std::string_view sql) { return checked(PQexec(conn_, std::string(sql).c_str())); }

// Names are numbered by the size of the map: kx_0, kx_1 and so on. The entry is made only after
// the server accepted the statement, so a failure leaves neither entry nor used number. The
// returned reference survives later insertions, since unordered_map does not move its elements.
const std::string& Connection::prepared_name(std::string_view sql, int params) {
  std::string query(sql);
  auto it = prepared_.find(query);
  if (it == prepared_.end()) {
    const std::string name = "kx_" + std::to_string(prepared_.size());
    checked(PQprepare(conn_, name.c_str(), query.c_str(), params, nullptr));
    it = prepared_.emplace(std::move(query), name).first;
  }
  return it->second;
}

Result Connection::exec_prepared(std::string_view sql, const std::vector<Param>& params) {
  const std::string& name = prepared_name(sql, static_cast<int>(params.size()));
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& v : params) values.push_back(v ? v->c_str() : nullptr);
  return checked(
      PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(), nullptr, nullptr, 0));
}

void Connection::send_pipeline(const std::vector<std::string>& commands, std::string_view sql,
                               const std::vector<Param>& params) {
  // Prepared before the pipeline opens: a synchronous call is not allowed inside it.
  const std::string name = prepared_name(sql, static_cast<int>(params.size()));
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& v : params) values.push_back(v ? v->c_str() : nullptr);
  auto failed = [&] {
    // The text is taken first, because draining or leaving the pipeline can replace the
    // connection's message.
    std::string why = mask_secrets(trimmed(PQerrorMessage(conn_)), password_);
    // What went out is answered, up to a sync of its own, before the connection can
    // leave the pipeline; with nothing out it leaves at once.
    if (pipeline_statements_ > 0 && PQpipelineSync(conn_)) finish_pipeline();
    else PQexitPipelineMode(conn_);
    throw PgError("PostgreSQL-Fehler: " + why);
  };
  if (!PQenterPipelineMode(conn_)) throw PgError("PostgreSQL-Fehler: " + mask_secrets(trimmed(PQerrorMessage(conn_)), password_));
  pipeline_statements_ = 0;
  for (const auto& command : commands) {
    // PQsendQueryParams serves even without parameters, as pipeline mode does not allow
    // PQsendQuery.
    if (!PQsendQueryParams(conn_, command.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) failed();
    // Counted only once queued, so that finish_pipeline expects as many answers as there are
    // statements: three commands and the prepared one make 4.
    ++pipeline_statements_;
  }
  if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(), nullptr, nullptr, 0))
    failed();
  ++pipeline_statements_;
  // The sync ends the batch and sends what is buffered; after an error the server skips statements
  // up to it.
  if (!PQpipelineSync(conn_)) failed();
}

// Prefers the result's own message and falls back to the connection's when there is no result or
// its text is empty.
std::string Connection::error_text(PGresult* r) const {
  std::string why = r && PQresultErrorMessage(r)[0] ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
  return "PostgreSQL-Fehler: " + mask_secrets(trimmed(why), password_);
}

// Matches results to statements by counting the nulls between them. For two statements the
// sequence is result, null, result, null, sync, and at goes from 0 to 1 to 2.
std::vector<Connection::Outcome> Connection::finish_pipeline() noexcept {
  std::vector<Outcome> out(pipeline_statements_);
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) return out;
  size_t at = 0;
  bool sync_seen = false;
  // Each statement's results end with a null; the pipeline's end is its sync result. A
  // lost connection gives nulls without end: two in a row end the wait.
  int nulls = 0;
  while (!sync_seen && nulls < 2) {
    PGresult* r = PQgetResult(conn_);
    if (!r) {
      ++nulls;
      // Only the first null of a row closes a statement; the second merely ends the wait.
      if (nulls == 1 && at < out.size()) ++at;
      continue;
    }
    nulls = 0;
    switch (PQresultStatus(r)) {
      case PGRES_PIPELINE_SYNC:
        sync_seen = true;
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        if (at < out.size()) {
          out[at].ok = true;
          if (PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0))
            out[at].value = std::string(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
        }
        break;
      case PGRES_PIPELINE_ABORTED:
        if (at < out.size()) out[at].error = "PostgreSQL-Fehler: Anweisung nach einem Fehler nicht ausgeführt";
        break;
      default:
        if (at < out.size()) {
          out[at].error = error_text(r);
          if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE)) out[at].sqlstate = state;
        }
        break;
    }
    PQclear(r);
  }
  // Statements that got no answer, as after a lost connection, take the connection's error.
  for (auto& o : out)
    if (!o.ok && o.error.empty()) o.error = error_text(nullptr);
  // libpq lets go of pipeline mode only when no results are pending, which holds once the sync has
  // been read.
  if (sync_seen) PQexitPipelineMode(conn_);
  pipeline_statements_ = 0;
  return out;
}

// Takes ownership before looking at the status, so the result is freed on a throw too. A null
// result counts as a fatal error, with the text taken from the connection. The SQLSTATE points
// into the result and is copied into the exception before that is freed.
Result Connection::checked(PGresult* r) {
  Result res(r);
  const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string why = r ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
    throw PgError("PostgreSQL-Fehler: " + mask_secrets(trimmed(why), password_), state ? state : "");
  }
  return res;
}

// A broken connection reports an unknown state, not idle, so it still gets as far as ROLLBACK;
// PQexec then returns a failure, which is dropped unread.
void Connection::rollback() noexcept {
  if (!conn_ || !in_transaction()) return;
  PQclear(PQexec(conn_, "ROLLBACK"));
}

}  // namespace kx::pg
