// Stops a command the way timeout does when its time is up, at a moment the
// test chooses:
//
//   group_stop together|apart INT|TERM|HUP WAIT_FOR SENT COMMAND [ARG...]
//
// Puts itself and the command in a process group of their own; once the file
// WAIT_FOR exists, sends the signal to the command and then, ignoring it
// itself, to the whole group: two signals from this one process. "together"
// sends the second right after the first; "apart" once the first has left the
// command's pending signals, so that the two cannot merge into one and are
// certain to be delivered one by one. Then creates SENT, and ends with the
// command's status (128 + the signal that ended it).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Whether `signal` waits in the process's shared pending set (where a kill
// to the process puts it).
bool Pending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("ShdPnd:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string name = argc > 2 ? argv[2] : "";
    const int signal = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : 0;
    if (argc < 6 || (mode != "together" && mode != "apart") || signal == 0) {
        std::fputs("usage: group_stop together|apart INT|TERM|HUP WAIT_FOR SENT COMMAND [ARG...]\n", stderr);
        return 125;
    }
    const std::string waitFor = argv[3], sent = argv[4];
    setpgid(0, 0);
    const pid_t child = fork();
    if (child < 0) return 125;
    if (child == 0) {
        execv(argv[5], argv + 5);
        _exit(127);
    }
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ended = [&] { return waitpid(child, &status, WNOHANG) == child; };
    while (!Exists(waitFor)) {
        if (ended()) return ExitStatus(status);
        if (std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, signal);
    if (mode == "apart")
        while (Pending(child, signal) && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    ::signal(signal, SIG_IGN);
    kill(0, signal);
    std::ofstream(sent) << "sent";
    waitpid(child, &status, 0);
    return ExitStatus(status);
}
