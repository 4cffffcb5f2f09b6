#ifndef _WIN32
#include "platform/sandbox.h"

#if defined(__linux__) && defined(KX_HAVE_SECCOMP)
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#endif

namespace kx::platform {

#if defined(__linux__) && defined(KX_HAVE_SECCOMP)

namespace {

// Reading a PDF and its pages by OCR: files opened for reading, memory, threads, time,
// the pipes to the parent and the lock file the run's helpers share.
constexpr int kAllowed[] = {
    SCMP_SYS(read),          SCMP_SYS(readv),         SCMP_SYS(pread64),        SCMP_SYS(preadv),
    SCMP_SYS(write),         SCMP_SYS(writev),        SCMP_SYS(pwrite64),       SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(fstat),         SCMP_SYS(newfstatat),    SCMP_SYS(statx),          SCMP_SYS(stat),
    SCMP_SYS(lstat),         SCMP_SYS(access),        SCMP_SYS(faccessat),      SCMP_SYS(faccessat2),
    SCMP_SYS(readlink),      SCMP_SYS(readlinkat),    SCMP_SYS(getdents64),     SCMP_SYS(statfs),
    SCMP_SYS(fstatfs),       SCMP_SYS(fadvise64),     SCMP_SYS(readahead),      SCMP_SYS(getcwd),
    SCMP_SYS(dup),           SCMP_SYS(dup2),          SCMP_SYS(dup3),           SCMP_SYS(fcntl),
    SCMP_SYS(flock),         SCMP_SYS(mmap),          SCMP_SYS(munmap),         SCMP_SYS(mremap),
    SCMP_SYS(mprotect),      SCMP_SYS(brk),           SCMP_SYS(madvise),        SCMP_SYS(membarrier),
    SCMP_SYS(futex),         SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address), SCMP_SYS(exit),        SCMP_SYS(exit_group),     SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),    SCMP_SYS(getpid),
    SCMP_SYS(gettid),        SCMP_SYS(getppid),       SCMP_SYS(tgkill),         SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),  SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),          SCMP_SYS(sched_yield),   SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_setaffinity),
    SCMP_SYS(getrandom),     SCMP_SYS(getrlimit),     SCMP_SYS(prlimit64),      SCMP_SYS(sysinfo),
    SCMP_SYS(uname),         SCMP_SYS(getuid),        SCMP_SYS(geteuid),        SCMP_SYS(getgid),
    SCMP_SYS(getegid),       SCMP_SYS(getpriority),   SCMP_SYS(poll),           SCMP_SYS(ppoll),
};

// What no reader may do: reach the network, start a program, make a process, touch
// another's memory.
constexpr int kFatal[] = {
    SCMP_SYS(socket),   SCMP_SYS(socketpair), SCMP_SYS(connect),  SCMP_SYS(bind),       SCMP_SYS(listen),
    SCMP_SYS(accept),   SCMP_SYS(accept4),    SCMP_SYS(sendto),   SCMP_SYS(sendmsg),    SCMP_SYS(sendmmsg),
    SCMP_SYS(recvfrom), SCMP_SYS(recvmsg),    SCMP_SYS(recvmmsg), SCMP_SYS(execve),     SCMP_SYS(execveat),
    SCMP_SYS(fork),     SCMP_SYS(vfork),      SCMP_SYS(ptrace),   SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
};

}  // namespace

bool confine_reader(std::string& why) {
  // Nothing the process runs afterwards can gain rights (the filter needs this too).
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    why = std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
    return false;
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) {
    why = "seccomp_init";
    return false;
  }
  int rc = 0;
  for (int sys : kAllowed)
    if (rc == 0 && sys >= 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sys, 0);
  for (int sys : kFatal)
    if (rc == 0 && sys >= 0) rc = seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, sys, 0);
  // Files are opened for reading only.
  for (int sys : {SCMP_SYS(open), SCMP_SYS(openat)}) {
    const unsigned arg = sys == SCMP_SYS(open) ? 1 : 2;
    if (rc == 0)
      rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sys, 1, SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT, O_RDONLY));
  }
  // Threads, yes; processes, no. The newer clone3 takes its flags in memory a filter cannot
  // read: it is answered as missing, and the C library then uses clone.
  if (rc == 0)
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  if (rc == 0)
    rc = seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    why = std::string("seccomp: ") + std::strerror(-rc);
    return false;
  }
  return true;
}

#else

bool confine_reader(std::string& why) {
  why = "Dieses System bietet keinen Systemaufruf-Filter";
  return false;
}

#endif

}  // namespace kx::platform
#endif
