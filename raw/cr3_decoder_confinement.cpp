#include "raw/cr3_decoder_confinement.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

struct Rule {
    int call;
    unsigned argCount = 0;
    scmp_arg_cmp arg{};
};

// An argument the kernel takes as an int: its low 32 bits only.
scmp_arg_cmp IntArgIs(unsigned index, int value) {
    return {index, SCMP_CMP_MASKED_EQ, 0xffffffffu, uint64_t(uint32_t(value))};
}

// The calls the decode makes, found by tracing decodes of sound, damaged
// and oversized files (under an address-space limit too) and LibRaw's abort.
std::vector<Rule> Rules(int resultFd) {
    // Memory is never made executable: a fault in the decode cannot run
    // code it wrote.
    const scmp_arg_cmp noExec{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0};
    std::vector<Rule> rules = {
        // The library's buffers and the C library's allocator (huge pages
        // advised; mmap's ENOMEM under an address-space limit).
        {SCMP_SYS(mmap), 1, noExec},
        {SCMP_SYS(mprotect), 1, noExec},
        {SCMP_SYS(munmap)},
        {SCMP_SYS(mremap)},
        {SCMP_SYS(brk)},
        {SCMP_SYS(madvise)},
        // The answer, and what the library or the C++ runtime says before
        // it ends.
        {SCMP_SYS(write), 1, IntArgIs(0, resultFd)},
        {SCMP_SYS(write), 1, IntArgIs(0, STDERR_FILENO)},
        {SCMP_SYS(writev), 1, IntArgIs(0, STDERR_FILENO)},
        // The C++ runtime's one-time set-ups (the unwinder's, at the first
        // throw) wake waiters.
        {SCMP_SYS(futex)},
        // The end: an exit, or an abort, which signals this process itself.
        {SCMP_SYS(exit_group)},
        {SCMP_SYS(exit)},
        {SCMP_SYS(rt_sigreturn)},
        {SCMP_SYS(rt_sigprocmask)},
        {SCMP_SYS(getpid)},
        {SCMP_SYS(gettid)},
        {SCMP_SYS(tgkill), 1, IntArgIs(0, getpid())},
    };
#ifdef ZANDRITH_SANITIZED
    // The sanitizers' reports read this process's maps, its command line
    // and environment and the debug information of its files (never
    // writing one), and probe memory through a pipe: allowed in that build
    // only, so that a fault in the decode is reported rather than ended by
    // the filter. Opening a file to write ends the decoder there too.
    const scmp_arg_cmp readOnly{1, SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC, O_RDONLY};
    const scmp_arg_cmp readOnlyAt{2, SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC, O_RDONLY};
    rules.insert(rules.end(), {{SCMP_SYS(open), 1, readOnly},
                               {SCMP_SYS(openat), 1, readOnlyAt},
                               {SCMP_SYS(read)},
                               {SCMP_SYS(pread64)},
                               {SCMP_SYS(close)},
                               {SCMP_SYS(fcntl)},
                               {SCMP_SYS(fstat)},
                               {SCMP_SYS(newfstatat)},
                               {SCMP_SYS(lseek)},
                               {SCMP_SYS(readlink)},
                               {SCMP_SYS(ioctl)},
                               {SCMP_SYS(pipe2)},
                               {SCMP_SYS(sigaltstack)},
                               {SCMP_SYS(rt_sigaction)},
                               {SCMP_SYS(sched_yield)}});
#endif
    return rules;
}

}  // namespace

int ConfineToDecoding(int resultFd) {
    // LibRaw reads the file's dates through the C library's time zone, which
    // with TZ unset looks at the zone's file at every call. The decoder
    // hands back samples alone, so any zone serves: one fixed, and read now.
    if (setenv("TZ", "UTC0", 1) != 0) return errno;
    tzset();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    // Refused where the kernel has no filters, or none that can end the
    // whole process (before API level 3): that, not memory, is the reason.
    if (!filter) return seccomp_api_get() < 3 ? ENOSYS : ENOMEM;
    int error = 0;
    for (const Rule& r : Rules(resultFd))
        if (!error) error = -seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, r.call, r.argCount, &r.arg);
    // A call by another architecture's numbers (x32's, or i386's through
    // int 0x80) ends the whole process too: libseccomp's own default for
    // them ends only the calling thread, whose team then waits on it for
    // ever.
    if (!error) error = -seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    // Every thread, should a library have started one.
    if (!error) error = -seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    if (!error) error = -seccomp_load(filter);
    seccomp_release(filter);
    return error;
}
