#pragma once
// What a privileged installer needs so that nobody else can change what it runs: a folder
// of its own, and a copy made through an opening nobody else may write through.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace kx::platform {

// Makes `dir` empty and writable only by this process's own account, the system, the
// administrators and the program's service (Windows: a protected access list; POSIX:
// mode 0700). Whatever stood
// there before is removed first, so nothing planted earlier survives. Throws on failure.
void make_private_folder(const std::filesystem::path& dir);

// Copies `from` to `to` (replaced) through one opening of `from` that nobody may write,
// rename or delete through meanwhile (Windows: shared for reading only; POSIX cannot deny
// writers, so what is checked is the bytes copied, never the file afterwards). `each`
// sees every chunk on its way. Keeps the modification time and, on POSIX, the mode.
// Returns the number of bytes; throws std::runtime_error with a German text, leaving no
// partial `to` behind.
std::uint64_t copy_from_locked(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::function<void(const char* data, std::size_t size)>& each);

}  // namespace kx::platform
