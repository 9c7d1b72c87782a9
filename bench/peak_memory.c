/* Runs a command and prints, for it and every process it starts, the peak
 * resident memory (VmHWM) and peak address space (VmPeak) the kernel kept
 * for that process. Both are read when the process exits: each process is
 * traced and stopped on its way out, before its memory is released, so that
 * nothing is sampled and no peak is missed, however briefly it lasted.
 *
 * usage: peak_memory COMMAND [ARGUMENT...]
 * One line per process to standard error, in the order they exited:
 *   peak <pid> <name> rss-kib <n> vm-kib <n>
 * The exit status is the command's (128 + the signal that ended it). */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static long field(const char* status, const char* name) {
    const char* at = strstr(status, name);
    return at ? strtol(at + strlen(name), NULL, 10) : -1;
}

/* Reads the peaks of the thread group that holds thread tid (its memory is
 * still there while it is stopped at its exit). */
static void report(pid_t tid) {
    char path[64], status[8192], name[64] = "?";
    snprintf(path, sizeof path, "/proc/%d/status", tid);
    FILE* f = fopen(path, "r");
    if (!f) return;
    const size_t n = fread(status, 1, sizeof status - 1, f);
    fclose(f);
    status[n] = 0;
    const long tgid = field(status, "Tgid:"), hwm = field(status, "VmHWM:"), peak = field(status, "VmPeak:");
    /* Other threads of a group: its figures come once, with its leader's
     * exit (whose memory stays until every thread has passed this stop). */
    if (tgid != tid || hwm < 0) return;
    const char* at = strstr(status, "Name:");
    if (at) sscanf(at + 5, " %63s", name);
    fprintf(stderr, "peak %d %s rss-kib %ld vm-kib %ld\n", tid, name, hwm, peak);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: peak_memory COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) return perror("fork"), 1;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(126);
        raise(SIGSTOP);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 1;
    ptrace(PTRACE_SETOPTIONS, child, NULL,
           (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, child, NULL, NULL);
    int result = 1;
    for (;;) {
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        int deliver = 0;
        const int event = status >> 16;
        if (event == PTRACE_EVENT_EXIT) {
            report(tid);
        } else if (event == 0) {
            const int sig = WSTOPSIG(status);
            /* New tasks start with a SIGSTOP of their own; anything else is
             * the program's and goes on to it. */
            if (sig != SIGSTOP && sig != (SIGTRAP | 0x80)) deliver = sig;
            if (sig == SIGTRAP) deliver = 0;
        }
        ptrace(PTRACE_CONT, tid, NULL, (void*)(long)deliver);
    }
    return result;
}
