#pragma once
// Small records that several processes read, replace and remove at once: the run lock,
// its cleanup guard, the search signal and the service's status.
//
// On Windows a file that someone holds open without sharing delete access cannot be
// removed or replaced, and a removed file keeps its name until the last opener lets go.
// Every opener here shares delete access, so a reader never refuses a removal; a file
// whose name is on its way out reads as Busy, to be looked at again a moment later.
// A file is removed through the very handle it was read with, so a record that took the
// name meanwhile is never the one removed. Elsewhere the name is removed only while it
// still names the file that was read (a tiny window remains; the callers that must
// never remove a newer record serialise their removals).
#include <filesystem>
#include <functional>
#include <string>

namespace kx::platform {

enum class SharedState {
  Missing,  // no file of that name
  Ok,       // read whole
  Busy,     // there, but cannot be opened now (being removed, or held without sharing)
};

struct SharedRead {
  SharedState state = SharedState::Missing;
  std::string text;  // the content when Ok
};

// Reads a small file whole. Failures other than the three states throw std::system_error.
SharedRead read_shared(const std::filesystem::path& file);

// Reads the file like read_shared and, when `remove_it` says so for that content, removes
// exactly that file. `removed` is true only when this call removed it; a file this
// account may read but not remove is read and judged all the same, and stays.
struct SharedRemoval {
  SharedRead read;
  bool removed = false;
};
SharedRemoval remove_shared_if(const std::filesystem::path& file,
                               const std::function<bool(const std::string& text)>& remove_it);

// remove_shared_if, looking again every 10 ms while the name is busy, for two seconds at
// most: a record of this live process left behind would hold others back. Returns whether
// this call removed the file; throws when the name stays busy, and on any other failure.
bool remove_shared_patiently(const std::filesystem::path& file,
                             const std::function<bool(const std::string& text)>& remove_it);

// Whether remove_shared_if can never remove a file that replaced the one it read (true
// on Windows, where removal goes through the handle).
bool removal_is_exact();

}  // namespace kx::platform
