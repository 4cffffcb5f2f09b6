#pragma once
// Whole writes and single reads on an open descriptor (a handle on Windows), shared by the
// log file and the pipes to and from helper processes.
#include <cstddef>
#include <cstdint>

namespace kx::platform {

// Writes every byte, going on after partial writes and interruptions; false on an error
// (for a pipe: the other side has gone).
bool write_all(std::intptr_t handle, const char* data, size_t size) noexcept;
// Waits for at least one byte and returns how many were read; 0 at the end or on an error.
size_t read_some(std::intptr_t handle, char* data, size_t size) noexcept;

}  // namespace kx::platform
