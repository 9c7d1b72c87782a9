/* Runs a command and prints the most descriptors each of its processes held
 * open at once, and the most tasks (threads and processes) it had at once.
 * Nothing is sampled: a seccomp filter stops every task on each call that
 * can make a descriptor (open, pipe, dup, socket, memfd, pidfd, clone...),
 * and the process's table in /proc/PID/fd is counted as that call returns,
 * the only moments its count can grow; tasks are counted as the kernel
 * reports each one made and ended: a task counts until its exit begins, and
 * in the until-reaped figure until it is gone, as the kernel's count of the
 * user's tasks has it (a thread joined a moment before can still be there
 * as the next starts; tracing stretches that moment). A process's figure
 * counts from its last exec (before it, a spawned child holds a copy of its
 * parent's table).
 *
 * With --mark TEXT, the figures also as they stood just before the first
 * descriptor whose path holds TEXT was opened (say the raw file: what the
 * run held before its file), and the descriptors open at each peak.
 *
 * With --timeline FILE, a line to FILE each time the tasks or a process's
 * descriptors change: milliseconds since the start, what changed, the
 * thread, its name and the new count.
 *
 * usage: peak_descriptors [--mark TEXT] [--timeline FILE] COMMAND [ARGUMENT...]
 * To standard error, after the command ends:
 *   fds <pid> <name> peak <n> before-mark <n>
 *   fds-at-peak <pid> <fd>=<path> ...
 *   tasks peak <n> before-mark <n> command-threads-peak <n> until-reaped-peak <n>
 *   before-mark vm-kib <n> rss-kib <n> anon-kib <n>
 * (the size, resident and anonymous resident memory of the process that
 * opened the mark, as it opened it)
 * (before-mark -1: the mark was never opened, or the process came later.)
 * The exit status is the command's (128 + the signal that ended it). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Every call of x86-64 that can leave a new descriptor in the table. */
static const int kMakers[] = {
    SYS_open,
    SYS_openat,
    SYS_creat,
    SYS_pipe,
    SYS_pipe2,
    SYS_dup,
    SYS_dup2,
    SYS_dup3,
    SYS_fcntl,
    SYS_socket,
    SYS_socketpair,
    SYS_accept,
    SYS_accept4,
    SYS_recvmsg,
    SYS_recvmmsg,
    SYS_eventfd,
    SYS_eventfd2,
    SYS_epoll_create,
    SYS_epoll_create1,
    SYS_timerfd_create,
    SYS_signalfd,
    SYS_signalfd4,
    SYS_inotify_init,
    SYS_inotify_init1,
    SYS_memfd_create,
    SYS_perf_event_open,
    SYS_fanotify_init,
    SYS_userfaultfd,
    SYS_open_by_handle_at,
    SYS_bpf,
    SYS_clone,
    SYS_fork,
    SYS_vfork,
    SYS_seccomp,
#ifdef SYS_openat2
    SYS_openat2,
#endif
#ifdef SYS_clone3
    SYS_clone3,
#endif
#ifdef SYS_pidfd_open
    SYS_pidfd_open,
#endif
#ifdef SYS_pidfd_getfd
    SYS_pidfd_getfd,
#endif
#ifdef SYS_io_uring_setup
    SYS_io_uring_setup,
#endif
#ifdef SYS_landlock_create_ruleset
    SYS_landlock_create_ruleset,
#endif
#ifdef SYS_memfd_secret
    SYS_memfd_secret,
#endif
};
#define kMakerCount ((int)(sizeof kMakers / sizeof kMakers[0]))

#define kMost 4096
struct Task {
    pid_t tid, tgid;
    int inCall;  /* resumed to stop again as its call returns */
    int exiting; /* on its way out: its exit has begun */
};
static struct Task tasks[kMost];
/* Tasks the kernel holds (until each is reaped), and those not yet on
 * their way out. */
static int taskCount, peakTasks, liveCount, peakLive, tasksBeforeMark = -1, peakCommandThreads;
/* Tasks already reaped: a parent's clone event can come after its new
 * thread has ended and gone. */
#define kMostReaped 65536
static pid_t reaped[kMostReaped];
static int reapedCount;

struct Process {
    pid_t tgid;
    int peak, beforeMark, last;
    char name[32];
    char atPeak[4096];
};
static struct Process processes[256];
static int processCount;
static const char* mark;
static int marked;
static long vmBeforeMark = -1, rssBeforeMark = -1, anonBeforeMark = -1;
static pid_t command;
static FILE* timeline;
static struct timespec started;

/* With --timeline FILE: a line each time the tasks or a process's
 * descriptors change, milliseconds from the start. */
static void Note(const char* what, pid_t tid, int n) {
    if (!timeline) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double ms = (double)(now.tv_sec - started.tv_sec) * 1e3 + (double)(now.tv_nsec - started.tv_nsec) / 1e6;
    char path[64], name[32] = "?";
    snprintf(path, sizeof path, "/proc/%d/comm", tid);
    FILE* f = fopen(path, "r");
    if (f) {
        if (fgets(name, sizeof name, f)) name[strcspn(name, "\n")] = 0;
        fclose(f);
    }
    fprintf(timeline, "%10.3f %-9s %6d %-16s %d\n", ms, what, tid, name, n);
}

static struct Task* FindTask(pid_t tid) {
    for (int i = 0; i < taskCount; ++i)
        if (tasks[i].tid == tid) return &tasks[i];
    return NULL;
}

static pid_t TgidOf(pid_t tid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", tid);
    FILE* f = fopen(path, "r");
    pid_t tgid = tid;
    if (!f) return tgid;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Tgid: %d", &tgid) == 1) break;
    fclose(f);
    return tgid;
}

static struct Process* ProcessOf(pid_t tgid) {
    for (int i = 0; i < processCount; ++i)
        if (processes[i].tgid == tgid) return &processes[i];
    if (processCount == (int)(sizeof processes / sizeof processes[0])) return NULL;
    struct Process* p = &processes[processCount++];
    memset(p, 0, sizeof *p);
    p->tgid = tgid;
    p->beforeMark = -1;
    return p;
}

static void Name(struct Process* p) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", p->tgid);
    FILE* f = fopen(path, "r");
    if (!f) return;
    if (fgets(p->name, sizeof p->name, f)) p->name[strcspn(p->name, "\n")] = 0;
    fclose(f);
}

static void AddTask(pid_t tid) {
    if (FindTask(tid) || taskCount == kMost) return;
    for (int i = 0; i < reapedCount; ++i)
        if (reaped[i] == tid) return;
    tasks[taskCount++] = (struct Task){tid, TgidOf(tid), 0, 0};
    if (taskCount > peakTasks) peakTasks = taskCount;
    if (++liveCount > peakLive) peakLive = liveCount;
    Note("task+", tid, taskCount);
    int threads = 0;
    for (int i = 0; i < taskCount; ++i) threads += tasks[i].tgid == command;
    if (threads > peakCommandThreads) peakCommandThreads = threads;
}

static void DropTask(pid_t tid) {
    for (int i = 0; i < taskCount; ++i)
        if (tasks[i].tid == tid) {
            if (!tasks[i].exiting) --liveCount;
            if (reapedCount < kMostReaped) reaped[reapedCount++] = tid;
            tasks[i] = tasks[--taskCount];
            Note("task-", tid, taskCount);
            return;
        }
}

/* The descriptors open in the table of thread tid, with, into list (when
 * given), each one's number and path. */
static int CountDescriptors(pid_t tid, char* list, size_t room) {
    char path[64], link[512], target[400];
    snprintf(path, sizeof path, "/proc/%d/fd", tid);
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    size_t used = 0;
    if (list) list[0] = 0;
    for (struct dirent* e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        ++n;
        if (!list) continue;
        snprintf(link, sizeof link, "%s/%s", path, e->d_name);
        const ssize_t k = readlink(link, target, sizeof target - 1);
        target[k > 0 ? k : 0] = 0;
        const int w = snprintf(list + used, room - used, " %s=%s", e->d_name, target);
        if (w > 0 && (size_t)w < room - used) used += (size_t)w;
    }
    closedir(d);
    return n;
}

/* A call that can make a descriptor has returned in thread tid. */
static void Returned(pid_t tid, long long value, int opened) {
    struct Task* t = FindTask(tid);
    struct Process* p = ProcessOf(t ? t->tgid : TgidOf(tid));
    if (!p) return;
    char list[sizeof p->atPeak];
    const int n = CountDescriptors(tid, list, sizeof list);
    if (n < 0) return;
    if (mark && !marked && opened && value >= 0) {
        char link[64], target[512];
        snprintf(link, sizeof link, "/proc/%d/fd/%lld", tid, value);
        const ssize_t k = readlink(link, target, sizeof target - 1);
        target[k > 0 ? k : 0] = 0;
        if (k > 0 && strstr(target, mark)) {
            marked = 1;
            tasksBeforeMark = liveCount;
            /* What the process held before, for the run's idle figures. */
            char status[64], line[256];
            snprintf(status, sizeof status, "/proc/%d/status", tid);
            FILE* f = fopen(status, "r");
            while (f && fgets(line, sizeof line, f)) {
                sscanf(line, "VmSize: %ld", &vmBeforeMark);
                sscanf(line, "VmRSS: %ld", &rssBeforeMark);
                sscanf(line, "RssAnon: %ld", &anonBeforeMark);
            }
            if (f) fclose(f);
            Note("mark", tid, n);
            for (int i = 0; i < processCount; ++i) {
                const int before = CountDescriptors(processes[i].tgid, NULL, 0);
                processes[i].beforeMark = &processes[i] == p ? n - 1 : before;
            }
        }
    }
    if (n != p->last) {
        p->last = n;
        Note("fds", tid, n);
    }
    if (n > p->peak) {
        p->peak = n;
        memcpy(p->atPeak, list, sizeof list);
    }
}

static int Install(void) {
    struct sock_filter filter[4 + kMakerCount + 2];
    int i = 0;
    filter[i++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    filter[i++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    filter[i++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    filter[i++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    for (int k = 0; k < kMakerCount; ++k)
        filter[i++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)kMakers[k],
                                                   (unsigned char)(kMakerCount - k), 0);
    filter[i++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    filter[i++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
    struct sock_fprog program = {(unsigned short)i, filter};
    /* As root without it, so that nothing the command does changes. */
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) return 0;
    if (errno == EACCES && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0)
        return 0;
    return -1;
}

static int IsOpen(long long nr) {
    return nr == SYS_open || nr == SYS_openat || nr == SYS_creat
#ifdef SYS_openat2
           || nr == SYS_openat2
#endif
        ;
}

int main(int argc, char** argv) {
    int first = 1;
    for (; argc > first + 1; first += 2) {
        if (strcmp(argv[first], "--mark") == 0) {
            mark = argv[first + 1];
        } else if (strcmp(argv[first], "--timeline") == 0) {
            timeline = fopen(argv[first + 1], "we");
            if (!timeline) return perror(argv[first + 1]), 2;
        } else {
            break;
        }
    }
    if (argc <= first) {
        fprintf(stderr, "usage: peak_descriptors [--mark TEXT] [--timeline FILE] COMMAND [ARGUMENT...]\n");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &started);
    const pid_t child = fork();
    if (child < 0) return perror("fork"), 1;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(126);
        raise(SIGSTOP);
        if (Install() != 0) {
            perror("peak_descriptors: seccomp");
            _exit(126);
        }
        execvp(argv[first], argv + first);
        _exit(127);
    }
    command = child;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 1;
    ptrace(PTRACE_SETOPTIONS, child, NULL,
           (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    AddTask(child);
    ptrace(PTRACE_CONT, child, NULL, NULL);
    int result = 1;
    for (;;) {
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            DropTask(tid);
            if (tid == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        AddTask(tid);
        struct Task* t = FindTask(tid);
        int deliver = 0;
        const int event = status >> 16;
        if (event == PTRACE_EVENT_SECCOMP) {
            /* Its call starts: stop it again as the call returns. */
            if (t) t->inCall = 1;
        } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void*)sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_EXIT) {
                if (t) t->inCall = 0;
                /* The call's number is gone at its return: read it back. */
                const long long nr =
                    ptrace(PTRACE_PEEKUSER, tid, (void*)offsetof(struct user_regs_struct, orig_rax), 0);
                Returned(tid, info.exit.is_error ? -1 : info.exit.rval, IsOpen(nr));
            }
        } else if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
            unsigned long made = 0;
            if (ptrace(PTRACE_GETEVENTMSG, tid, NULL, &made) == 0) AddTask((pid_t)made);
        } else if (event == PTRACE_EVENT_EXEC) {
            /* What it held before is its parent's copy, mostly closed now. */
            struct Process* p = ProcessOf(t ? t->tgid : TgidOf(tid));
            if (p) {
                p->peak = 0;
                Returned(tid, -1, 0);
            }
        } else if (event == PTRACE_EVENT_EXIT) {
            struct Process* p = ProcessOf(t ? t->tgid : TgidOf(tid));
            if (p && t && t->tid == t->tgid) Name(p);
            if (t && !t->exiting) {
                t->exiting = 1;
                --liveCount;
                Note("task-exit", tid, liveCount);
            }
        } else if (event == 0) {
            const int sig = WSTOPSIG(status);
            if (sig != SIGSTOP && sig != SIGTRAP) deliver = sig;
        }
        ptrace(t && t->inCall ? PTRACE_SYSCALL : PTRACE_CONT, tid, NULL, (void*)(long)deliver);
    }
    for (int i = 0; i < processCount; ++i) {
        const struct Process* p = &processes[i];
        fprintf(stderr, "fds %d %s peak %d before-mark %d\n", p->tgid, p->name[0] ? p->name : "?", p->peak,
                p->beforeMark);
        fprintf(stderr, "fds-at-peak %d%s\n", p->tgid, p->atPeak);
    }
    fprintf(stderr, "tasks peak %d before-mark %d command-threads-peak %d until-reaped-peak %d\n", peakLive,
            tasksBeforeMark, peakCommandThreads, peakTasks);
    fprintf(stderr, "before-mark vm-kib %ld rss-kib %ld anon-kib %ld\n", vmBeforeMark, rssBeforeMark, anonBeforeMark);
    return result;
}
