#pragma once
// Which configured roots are reachable in this run of the desktop program, and the
// state of any path by the root, share or server it lies on. Filled by one check
// thread while the window reads it, so every access is guarded.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::index {
class Backend;
}

namespace kx::net {

using ProbeFn = std::function<std::pair<bool, std::string>(const std::string& path, double timeout)>;

class RootAvailability {
 public:
  // The roots as the window keys them: separators unified, no trailing separator.
  static std::string root_text(const std::string& folder);
  // Local comparison form of a path.
  static std::string norm_local(const std::string& path);

  // Every root not yet checked; the other maps emptied.
  void reset(const std::vector<std::string>& roots);
  // One root back to "not yet checked", added when it was not known.
  void set_undetermined(const std::string& root);

  struct Outcome {
    bool no_roots = false;
    int online = 0;
    int offline = 0;
  };
  // Probes all roots at once and waits at most timeout + 0.75 s in all; marks the
  // roots online or offline in the index.
  Outcome check(const std::vector<std::string>& roots, double timeout, index::Backend* idx, const ProbeFn& probe);

  std::optional<bool> state_for_path(const std::string& path) const;
  std::optional<bool> root_state(const std::string& root) const;
  // The roots whose state is exactly true, in the given order.
  std::vector<std::string> reachable(const std::vector<std::string>& roots) const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::optional<bool>>> availability_;  // in configured order
  std::map<std::string, std::string> canonical_;
  std::map<std::string, bool> share_;
  std::map<std::string, bool> server_;
};

}  // namespace kx::net
