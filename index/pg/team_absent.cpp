// A build without PostgreSQL: the team index is named in the settings but cannot be
// reached, and every way to it says why.
#include <stdexcept>

#include "index/pg/team.h"

namespace kx::index {

namespace {

[[noreturn]] void absent() {
  throw std::runtime_error(
      "Dieses Programm wurde ohne PostgreSQL-Anbindung gebaut; der Team-Index (index_backend \"postgresql\") "
      "steht hier nicht zur Verfügung.");
}

}  // namespace

std::pair<std::string, std::string> split_team_password(const std::string&) { absent(); }

std::string describe_team_server(const std::string&) { return "PostgreSQL"; }

std::optional<std::string> team_transport_problem(const std::string&) { absent(); }

std::shared_ptr<Backend> open_team_index(const TeamConnection&) { absent(); }

void read_team_state(const TeamConnection&, TeamState& st) {
  st.setting_error = true;
  try {
    absent();
  } catch (const std::exception& e) {
    st.error = e.what();
  }
}

std::optional<LockRecord> team_lock_holder(const TeamConnection&) { absent(); }

}  // namespace kx::index
