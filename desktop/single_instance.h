// One program per user: the first start listens on a Unix socket in a
// per-user folder; a later start hands its paths to it and ends.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The largest message a running program reads.
inline constexpr size_t kMaxHandOverBytes = 1u << 20;

// The folder for the socket: $XDG_RUNTIME_DIR/zandrith (made 0700), else
// "zandrith-UID" in the temporary folder, made 0700 and used only when lstat
// shows a folder of this user, not a link. Empty with `problem` set when
// neither can be used.
std::string SingleInstanceFolder(const char* runtimeDir, const std::string& temporaryDir, std::string* problem);

class InstanceListener {
public:
    // Removes the socket. A stop signal ends the program through its
    // ordinary way out, and so through here.
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Listens at `socketPath`; null when another program answers there (or
    // with `problem` set when the socket cannot be made). A socket file
    // nobody answers at is replaced.
    static std::unique_ptr<InstanceListener> Claim(const std::string& socketPath, std::string* problem);

    int fd() const { return mFd; }
    // Waits up to timeoutMs for one peer and reads its paths. None when no
    // peer came, or the peer was another user, too slow or sent too much.
    std::optional<std::vector<std::string>> acceptOne(int timeoutMs);
    // As above, `take` answering the peer through its second argument:
    // true takes the paths, false tells the peer this program is stopping
    // and will not convert them; it returns whether the answer reached the
    // peer, and only then are the paths the peer's to count on.
    using Reply = std::function<bool(bool taken)>;
    using Taker = std::function<void(std::vector<std::string>& paths, const Reply& reply)>;
    std::optional<std::vector<std::string>> acceptOne(int timeoutMs, const Taker& take);
    // From now until the listener goes, a thread of its own tells every
    // peer at once, its paths unread, that this program is stopping; its
    // end tells those still waiting. acceptOne may go on beside it.
    void answerStopping();

private:
    InstanceListener(int fd, std::string path) : mFd(fd), mPath(std::move(path)) {}
    static void* Answer(void* self);

    int mFd;
    std::string mPath;
    bool mAnswering = false;
    int mWake[2] = {-1, -1};
    pthread_t mAnswerer{};
};

// Sends the paths (NUL-separated) to the program at `socketPath` and waits
// for its acknowledgement, all within one deadline of two seconds. False
// when none answers in time or it did not take them; `stopping` then says
// whether it answered that it is stopping.
bool HandOverPaths(const std::string& socketPath, const std::vector<std::string>& paths, bool* stopping = nullptr);
