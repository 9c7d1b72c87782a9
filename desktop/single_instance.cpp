#include "desktop/single_instance.h"

#include "app/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {
constexpr int kPeerTimeoutMs = 2000;
constexpr char kAck = 'A';
constexpr char kStopping = 'S';

bool MakeAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A folder of this user, not a link, closed to others.
bool OwnPrivateFolder(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

// A connection to the program at `path`, never waiting: -1 with errno
// EAGAIN when it listens there but takes no more connections for now.
int Connect(const std::string& path) {
    sockaddr_un address;
    if (!MakeAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int failure = errno;
        close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(left.count())) == 1;
}

// Whether the peer is a process of this user.
bool OwnUser(int peer) {
    ucred credentials;
    socklen_t size = sizeof credentials;
    return getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == getuid();
}

// Tells a peer at once, its paths unread, that this program is stopping.
void TellStopping(int peer) {
    if (OwnUser(peer)) {
        ssize_t ignored = send(peer, &kStopping, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    close(peer);
}
}  // namespace

std::string SingleInstanceFolder(const char* runtimeDir, const std::string& temporaryDir, std::string* problem) {
    std::string folder;
    if (runtimeDir && runtimeDir[0] == '/') {
        folder = std::string(runtimeDir) + "/zandrith";
    } else {
        folder = (temporaryDir.empty() ? std::string("/tmp") : temporaryDir) + "/zandrith-" + std::to_string(getuid());
    }
    mkdir(folder.c_str(), 0700);
    if (!OwnPrivateFolder(folder)) {
        *problem = folder + " is not a private folder of this user; running alone";
        return std::string();
    }
    return folder;
}

InstanceListener::~InstanceListener() {
    // Forgotten before the unlink: an exit between them would remove a socket claimed since (a window
    // of two system calls, which no start or Ctrl-C can be timed into).
    ForgetAtImmediateExit();
    if (mAnswering) {
        const char byte = 1;
        ssize_t ignored = write(mWake[1], &byte, 1);
        (void)ignored;
        pthread_join(mAnswerer, nullptr);
        for (int fd : mWake) close(fd);
    }
    unlink(mPath.c_str());
    // The later starts that connected before the name went are told, not
    // left to find the socket closed (one connecting between the two calls
    // is not).
    for (int peer; (peer = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) TellStopping(peer);
    close(mFd);
}

void InstanceListener::answerStopping() {
    if (mAnswering || pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // A small stack: under an address-space limit every thread's stack
    // counts, and this one only answers.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, 256 << 10);
        mAnswering = pthread_create(&mAnswerer, &attr, &InstanceListener::Answer, this) == 0;
        pthread_attr_destroy(&attr);
    }
    if (mAnswering) {
        // Told apart among the process's threads.
        pthread_setname_np(mAnswerer, "zandrith-socket");
        return;
    }
    // Without it the socket's end still tells those waiting.
    for (int& fd : mWake) {
        close(fd);
        fd = -1;
    }
}

void* InstanceListener::Answer(void* self) {
    auto* listener = static_cast<InstanceListener*>(self);
    for (;;) {
        pollfd p[2] = {{listener->mFd, POLLIN, 0}, {listener->mWake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        const int peer = accept4(listener->mFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer >= 0) TellStopping(peer);
    }
    return nullptr;
}

std::unique_ptr<InstanceListener> InstanceListener::Claim(const std::string& socketPath, std::string* problem) {
    // Answering, or listening with a full queue of connections.
    const int running = Connect(socketPath);
    if (running >= 0 || errno == EAGAIN) {
        if (running >= 0) close(running);
        return nullptr;
    }
    sockaddr_un address;
    if (!MakeAddress(socketPath, &address)) {
        *problem = "the socket path is too long: " + socketPath;
        return nullptr;
    }
    // Nobody answers: a socket left by a program that ended.
    struct stat info;
    if (lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(socketPath.c_str());
    // Never waiting in accept: two threads may take from it.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        *problem = "cannot listen at " + socketPath + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    // A second Ctrl-C's exit removes it too.
    RemoveAtImmediateExit(socketPath.c_str());
    return std::unique_ptr<InstanceListener>(new InstanceListener(fd, socketPath));
}

std::optional<std::vector<std::string>> InstanceListener::acceptOne(int timeoutMs) { return acceptOne(timeoutMs, {}); }

std::optional<std::vector<std::string>> InstanceListener::acceptOne(int timeoutMs, const Taker& take) {
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    const int peer = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return std::nullopt;
    if (!OwnUser(peer)) {
        close(peer);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    std::string message;
    char buffer[4096];
    for (;;) {
        if (!WaitFor(peer, POLLIN, deadline)) {
            close(peer);
            return std::nullopt;
        }
        const ssize_t n = read(peer, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(peer);
            return std::nullopt;
        }
        if (n == 0) break;
        if (message.size() + static_cast<size_t>(n) > kMaxHandOverBytes) {
            close(peer);
            return std::nullopt;
        }
        message.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> paths;
    size_t start = 0;
    for (size_t end; (end = message.find('\0', start)) != std::string::npos; start = end + 1)
        paths.push_back(message.substr(start, end - start));
    bool taken = false;
    const Reply reply = [&](bool taking) {
        taken = taking && send(peer, &kAck, 1, MSG_NOSIGNAL) == 1;
        return taking ? taken : send(peer, &kStopping, 1, MSG_NOSIGNAL) == 1;
    };
    if (take)
        take(paths, reply);
    else
        reply(true);
    close(peer);
    if (!taken) return std::nullopt;
    return paths;
}

bool HandOverPaths(const std::string& socketPath, const std::vector<std::string>& paths, bool* stopping) {
    if (stopping) *stopping = false;
    // One deadline for the whole of it: a program at the socket that takes
    // no connection, reads nothing or answers nothing holds a later start
    // no longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    int fd = -1;
    while ((fd = Connect(socketPath)) < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) return false;
    std::string message;
    for (const std::string& p : paths) message += p + '\0';
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN) {
            break;
        } else if (!WaitFor(fd, POLLOUT, deadline)) {
            break;
        }
    }
    // A program that is stopping may answer before it has read them all.
    const bool whole = sent == message.size() && shutdown(fd, SHUT_WR) == 0;
    char answer = 0;
    const bool answered = WaitFor(fd, POLLIN, deadline) && read(fd, &answer, 1) == 1;
    close(fd);
    if (stopping) *stopping = answered && answer == kStopping;
    return whole && answered && answer == kAck;
}
