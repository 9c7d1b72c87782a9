/*
 * Runs a test body in a forked child, as an unprivileged user if the tests run as root, and
 * replays its failures in the parent. The child swaps the test printer for a listener that sends
 * each failure down a pipe, and the body's text follows as one more record. The parent reads to
 * the end of the pipe, collects the exit status, and only then splits the stream into records and
 * reports them. A child that ended badly adds a failure of its own, and any failure discards the
 * text.
 */
#include "tests/support/as_user.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace {

// What the child hands back through its pipe, record after record: a kind
// ('F' a failure, 'T' the body's text), the payload's size in decimal, ':'
// and the payload.
void WriteRecord(int fd, char kind, const std::string& payload) {
    // The text "abc" travels as "T3:abc". Because the size comes first, a payload may itself hold
    // colons and line breaks.
    const std::string record = kind + std::to_string(payload.size()) + ":" + payload;
    for (size_t done = 0; done < record.size();) {
        const ssize_t n = write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// In the child, instead of printing them: each failure to the parent as it
// happens, so that what came before a crash still arrives.
class FailureForwarder : public ::testing::EmptyTestEventListener {
public:
    explicit FailureForwarder(int fd) : mFd(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        // One record may take several writes, and without the lock two threads could mix theirs.
        const std::lock_guard<std::mutex> hold(mMutex);  // the body's threads may fail at once
        WriteRecord(mFd, 'F',
                    std::string(result.file_name() ? result.file_name() : "") + "\n" +
                        std::to_string(result.line_number()) + "\n" + result.message());
    }

private:
    int mFd;
    std::mutex mMutex;
};

[[noreturn]] void RunChild(int fd, const std::function<std::string()>& body, const std::vector<gid_t>& groups) {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    // Release hands the printer back to the caller, who must delete it. This comes before the
    // change of user, so that a failure there is forwarded too.
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailureForwarder(fd));
    if (!BecomeUnprivilegedUser(groups)) {
        ADD_FAILURE() << "could not become uid " << kUnprivilegedUser << ": " << std::strerror(errno);
    } else {
        try {
            WriteRecord(fd, 'T', body());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the case threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "the case threw";
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Skips the exit handlers and the rest of the test run, which belong to the parent.
    _exit(0);
}

}  // namespace

bool BecomeUnprivilegedUser(const std::vector<gid_t>& groups) {
    if (geteuid() != 0) return true;
    // The order matters: once setuid has given up root, the process may no longer set its groups.
    // A failed step stops the chain and leaves errno for the message.
    return setgroups(groups.size(), groups.data()) == 0 && setgid(kUnprivilegedGroup) == 0 &&
           setuid(kUnprivilegedUser) == 0;
}

std::string TextAsUnprivilegedUser(const std::function<std::string()>& body, const std::vector<gid_t>& groups) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return std::string();
    }
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "no child: " << std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return std::string();
    }
    if (pid == 0) {
        close(fds[0]);
        RunChild(fds[1], body, groups);
    }
    // Without this the loop below would never see the end of the stream.
    close(fds[1]);
    std::string stream;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        stream.append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    const std::string who = geteuid() == 0 ? "as uid " + std::to_string(kUnprivilegedUser) : "in a child";
    bool failed = false;
    std::string text;
    for (size_t at = 0; at < stream.size();) {
        const size_t colon = stream.find(':', at);
        if (colon == std::string::npos) break;
        const char kind = stream[at];
        // For "T3:abc" the colon is at 2, the size is 3 and the next record starts at 6.
        const size_t size = std::stoul(stream.substr(at + 1, colon - at - 1));
        const std::string payload = stream.substr(colon + 1, size);
        at = colon + 1 + size;
        if (kind == 'T') {
            text = payload;
            continue;
        }
        // Only the first two line breaks separate fields; the message after them may have more.
        const size_t first = payload.find('\n'), second = payload.find('\n', first + 1);
        const std::string file = payload.substr(0, first);
        const int line = std::atoi(payload.substr(first + 1, second - first - 1).c_str());
        ADD_FAILURE_AT(file.c_str(), line) << "(" << who << ") " << payload.substr(second + 1);
        failed = true;
    }
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the case " << who << " ended by signal " << WTERMSIG(status) << " ("
                      << strsignal(WTERMSIG(status)) << ")";
        failed = true;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the case " << who << " exited with status " << WEXITSTATUS(status);
        failed = true;
    }
    return failed ? std::string() : text;
}

bool AsUnprivilegedUser(const std::function<void()>& body, const std::vector<gid_t>& groups) {
    // Failures the test had before this call must not count against the body, so only parts added
    // from here on are looked at. The returned text cannot tell: it is empty either way.
    const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    TextAsUnprivilegedUser(
        [&] {
            body();
            return std::string();
        },
        groups);
    const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = before; i < result.total_part_count(); ++i)
        if (result.GetTestPartResult(i).failed()) return false;
    return true;
}

void GiveFolderToUnprivilegedUser(const std::string& folder) {
    if (geteuid() == 0) EXPECT_EQ(chown(folder.c_str(), kUnprivilegedUser, kUnprivilegedGroup), 0) << folder;
}
