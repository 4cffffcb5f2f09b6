#pragma once
// The process id stored in a coordination record.
#include <cstdint>
#include <limits>

namespace kx::coord {

// An id that `long` cannot hold (32 bits on Windows) names no process; cut to `long` it
// could name a live one and keep a dead holder's record alive, so it becomes -1, which
// never runs. `v` must hold a whole number.
template <class Json>
long record_pid(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<long>::max()) ? static_cast<long>(u) : -1;
  }
  const auto s = v.template get<int64_t>();
  return s >= std::numeric_limits<long>::min() && s <= std::numeric_limits<long>::max() ? static_cast<long>(s) : -1;
}

}  // namespace kx::coord
