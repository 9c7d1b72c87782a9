// A fatal signal in a test program that runs the window (a fault in the
// toolkit, the application or the test) is reported before the process dies
// of it: the signal, how it came, the thread, the stack, and the standard
// error a scenario keeps aside in a file, which would otherwise die unread
// with the process. The process then dies of the signal as it would have.
#pragma once

#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/desktop/display_checks.h"

namespace fatal_signal_report {
inline std::string gWhat;
// The file holding the standard error kept aside; -1 while none is.
inline volatile sig_atomic_t gKeptAside = -1;

// Only calls a signal handler may make from here on.
inline void Put(const char* text) {
    for (size_t left = std::strlen(text); left > 0;) {
        const ssize_t n = write(gFailuresTo, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

inline void PutNumber(unsigned long long value, unsigned base) {
    char digits[32];
    char* end = digits + sizeof digits - 1;
    *end = '\0';
    char* at = end;
    do {
        *--at = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    Put(at);
}

inline void OnFatal(int signal, siginfo_t* info, void*) {
    Put("FAILED: ");
    Put(gWhat.c_str());
    Put(": killed by SIG");
    const char* name = sigabbrev_np(signal);
    Put(name ? name : "?");
    const int code = info ? info->si_code : 0;
    if (code > 0) {
        // Raised by the processor: where it faulted.
        Put(" (code ");
        PutNumber(static_cast<unsigned>(code), 10);
        Put(", address 0x");
        PutNumber(reinterpret_cast<unsigned long long>(info->si_addr), 16);
        Put(")");
    } else {
        Put(" sent by process ");
        PutNumber(static_cast<unsigned>(info ? info->si_pid : 0), 10);
    }
    Put(" on thread ");
    PutNumber(static_cast<unsigned long long>(syscall(SYS_gettid)), 10);
    char thread[17] = {};
    if (prctl(PR_GET_NAME, thread) == 0) {
        Put(" (");
        Put(thread);
        Put(")");
    }
    Put("\n");
    if (gKeptAside >= 0) {
        Put("standard error until then:\n");
        char chunk[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(gKeptAside, chunk, sizeof chunk - 1, at)) > 0; at += n) {
            chunk[n] = '\0';
            Put(chunk);
        }
        Put("\n");
    }
    Put("stack:\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), gFailuresTo);
    // A fault comes again as the handler returns, now with the default
    // action (and a core where they are kept); a trap would not (it stops
    // after its instruction), nor one sent: those are raised again.
    if (code <= 0 || signal == SIGTRAP) raise(signal);
}

// `what` names the program and its scenario in the report. Under the
// sanitizers their own reports are kept instead.
inline void Install(const std::string& what) {
#ifndef ZANDRITH_SANITIZED
    gWhat = what;
    // The stack's own overflow is reported on a stack of its own.
    static char alternate[1 << 16];
    stack_t stack = {};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    // The unwinder is loaded now, not first inside the handler.
    void* frame[1];
    backtrace(frame, 1);
    struct sigaction action = {};
    action.sa_sigaction = OnFatal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigaction(signal, &action, nullptr);
#else
    (void)what;
#endif
}
}  // namespace fatal_signal_report
