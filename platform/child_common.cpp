/*
 * Quotes program arguments into a single string.
 */
#include "platform/child.h"

namespace kx::platform {

std::string quote_shell_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    // An empty argument still leaves two quotes, so out is empty only before the first.
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : a) {
      if (c == '"') out += "\\\"";
      else out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace kx::platform
