#include "sandbox/filter.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef ZANKU_SECCOMP
#include <seccomp.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZANKU_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZANKU_UNDER_SANITIZER 1
#endif
#endif

namespace {

// The process's address space now, from /proc/self/statm (read before the filter).
uint64_t address_space_now() {
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long long pages = 0;
    if (std::sscanf(buf, "%llu", &pages) != 1) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

bool sandbox_filter_built() {
#if defined(ZANKU_SECCOMP) && !defined(ZANKU_UNDER_SANITIZER)
    return true;
#else
    return false;
#endif
}

bool sandbox_memory_limit_built() {
#ifdef ZANKU_UNDER_SANITIZER
    return false;
#else
    return true;
#endif
}

bool sandbox_limit_memory(uint64_t extra) {
    // A crash of a hostile file must not leave a core file where the scan runs.
    struct rlimit core = {0, 0};
    bool ok = setrlimit(RLIMIT_CORE, &core) == 0;
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (!sandbox_memory_limit_built() || extra == 0) return ok;
    const uint64_t base = address_space_now();
    struct rlimit as;
    as.rlim_cur = as.rlim_max =
        base + extra < base ? RLIM_INFINITY : static_cast<rlim_t>(base + extra);
    return setrlimit(RLIMIT_AS, &as) == 0 && ok;
}

void sandbox_drop_privileges() {
    // The bounding set first: dropping from it needs CAP_SETPCAP, which goes below.
    for (int cap = 0; cap <= 63; ++cap)
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    if (getuid() == 0 || geteuid() == 0) {
        setgroups(0, nullptr);
        if (setresgid(SANDBOX_NOBODY, SANDBOX_NOBODY, SANDBOX_NOBODY) == 0)
            setresuid(SANDBOX_NOBODY, SANDBOX_NOBODY, SANDBOX_NOBODY);
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // What a change of user leaves (none of it for a user other than root), and a process
    // started with capabilities but not as root: all of it cleared.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, none);
}

bool sandbox_install_filter(int channel, std::string* why) {
#if defined(ZANKU_SECCOMP) && !defined(ZANKU_UNDER_SANITIZER)
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *why = std::string("no_new_privs: ") + std::strerror(errno);
        return false;
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (ctx == nullptr) {
        *why = "seccomp_init failed";
        return false;
    }
    const auto fd = static_cast<scmp_datum_t>(channel);
    const auto self = static_cast<scmp_datum_t>(getpid());
    int rc = 0;
    auto allow = [&](int call) {
        if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
    };
    auto allow_if = [&](int call, scmp_arg_cmp cmp) {
        if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, cmp);
    };
    // Reading the descriptors it was handed.
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv),
                     SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(close)})
        allow(call);
    // glibc's fstat is fstatat on the descriptor itself; a path is refused.
    allow_if(SCMP_SYS(newfstatat), SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // Memory, never executable.
    allow_if(SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    allow_if(SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise)})
        allow(call);
    // Its channel to the parent: records out, the next container in.
    for (int call : {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(sendto), SCMP_SYS(sendmsg),
                     SCMP_SYS(recvmsg), SCMP_SYS(recvfrom)})
        allow_if(call, SCMP_A0(SCMP_CMP_EQ, fd));
    // A stray message to standard error fails instead of killing the reader.
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EBADF), SCMP_SYS(write), 1,
                              SCMP_A0(SCMP_CMP_NE, fd));
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EBADF), SCMP_SYS(writev), 1,
                              SCMP_A0(SCMP_CMP_NE, fd));
    // A file looked up only for reading fails as if it were not there, opening nothing: the
    // disk image library, detecting a file system in a container it opened by name, looks
    // for a YAFFS2 configuration file beside it, and goes on without one. Any other open
    // (for writing, creating) kills, as above.
    constexpr scmp_datum_t WRITING = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOENT), SCMP_SYS(openat), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, WRITING, 0));
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOENT), SCMP_SYS(open), 1,
                              SCMP_A1(SCMP_CMP_MASKED_EQ, WRITING, 0));
    // The clock, futexes, signals to itself (abort), and the end.
    for (int call :
         {SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
          SCMP_SYS(time), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getrandom),
          SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn),
          SCMP_SYS(restart_syscall), SCMP_SYS(sched_yield), SCMP_SYS(exit), SCMP_SYS(exit_group)})
        allow(call);
    allow_if(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, self));
    allow_if(SCMP_SYS(kill), SCMP_A0(SCMP_CMP_EQ, self));
    if (rc != 0) {
        seccomp_release(ctx);
        *why = std::string("seccomp rule: ") + std::strerror(-rc);
        return false;
    }
    rc = seccomp_load(ctx);
    seccomp_release(ctx);
    if (rc != 0) {
        *why = std::string("seccomp: ") + std::strerror(-rc);
        return false;
    }
    return true;
#else
    (void)channel;
    *why = "no system call filter in this build";
    return false;
#endif
}
