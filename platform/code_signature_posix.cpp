#ifndef _WIN32
#include "platform/code_signature.h"

namespace kx::platform {

CodeSignature code_signature(const std::filesystem::path&) { return {}; }

}  // namespace kx::platform
#endif
