#include "desktop/single_instance.h"

#include "app/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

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

int Connect(const std::string& path) {
    sockaddr_un address;
    if (!MakeAddress(path, &address)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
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
    close(mFd);
    unlink(mPath.c_str());
}

std::unique_ptr<InstanceListener> InstanceListener::Claim(const std::string& socketPath, std::string* problem) {
    const int running = Connect(socketPath);
    if (running >= 0) {
        close(running);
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
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    ucred credentials;
    socklen_t size = sizeof credentials;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != getuid()) {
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
    const int fd = Connect(socketPath);
    if (fd < 0) return false;
    std::string message;
    for (const std::string& p : paths) message += p + '\0';
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    size_t sent = 0;
    bool ok = true;
    while (ok && sent < message.size()) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) sent += static_cast<size_t>(n);
    }
    char ack = 0;
    ok = ok && shutdown(fd, SHUT_WR) == 0 && WaitFor(fd, POLLIN, deadline) && read(fd, &ack, 1) == 1 && ack == kAck;
    if (stopping) *stopping = ack == kStopping;
    close(fd);
    return ok;
}
