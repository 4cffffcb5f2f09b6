#pragma once
// What a process that reads hostile files may still do once it has opened what it needs:
// read files, use memory and threads, tell the time. A memory bug in a parser then gains
// nothing it could use against the machine.
#include <string>

namespace kx::platform {

// Linux: a seccomp filter for the rest of the process's life. Sockets, starting programs,
// new processes and tracing others end the process at once; calls a reader has no use
// for (writing into a file opened for it, changing the system) fail with EPERM, so that a
// library that merely asks carries on. Windows: the confinement is given when the helper
// is started; nothing is done here. False, with the reason in `why`, when the system
// offers no such filter.
bool confine_reader(std::string& why);

}  // namespace kx::platform
