#pragma once
// The code signature of a program file (Windows: Authenticode, checked by the system's
// trust provider; elsewhere programs carry none).
#include <filesystem>
#include <string>

namespace kx::platform {

struct CodeSignature {
  enum class State { Unsigned, Valid, Invalid };
  State state = State::Unsigned;
  std::string publisher;  // the signer's subject, when valid
  std::string reason;     // why it is not valid, when invalid
};

// Never asks the network (revocation is not checked) and never shows anything.
CodeSignature code_signature(const std::filesystem::path& file);

}  // namespace kx::platform
