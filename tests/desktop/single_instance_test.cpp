#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/stop_signals.h"
#include "desktop/single_instance.h"
#include "tests/app/shell_fixture.h"

namespace {
// Runs HandOverPaths in a second process; its exit status says whether the
// listener took the paths.
pid_t SendFromChild(const std::string& socketPath, const std::vector<std::string>& paths) {
    const pid_t pid = fork();
    if (pid == 0) _exit(HandOverPaths(socketPath, paths) ? 0 : 1);
    return pid;
}

// A listener on a socket in a temporary folder.
struct ListenFixture {
    TempFolder dir;
    std::string problem;
    std::string socketPath = dir / "q.socket";
    std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(socketPath, &problem);
};

int ExitStatusOf(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// HandOverPaths in a second process: exits 0 when the paths were taken, 2
// when told the program is stopping, 1 otherwise.
pid_t HandOverFromChild(const std::string& socketPath, const std::vector<std::string>& paths) {
    const pid_t pid = fork();
    if (pid == 0) {
        bool stopping = false;
        const bool taken = HandOverPaths(socketPath, paths, &stopping);
        _exit(taken ? 0 : stopping ? 2 : 1);
    }
    return pid;
}

// The child's exit status once it ended within `seconds`; -1 when it had
// to be killed (a hand-over that hangs).
int ExitStatusWithin(pid_t pid, int seconds) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As many paths as a large folder's photos: 4,000 of 225 bytes, some
// 900 KB, more than a socket holds unread.
std::vector<std::string> ManyPaths() {
    std::vector<std::string> paths;
    for (int i = 0; i < 4000; ++i)
        paths.push_back("/photos/" + std::string(208, 'x') + "/" + std::to_string(10000 + i) + ".CR2");
    return paths;
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

// A connection to `path` that never sends or reads; -1 once the listener's
// queue takes no more.
int SilentPeer(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = AddressOf(path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

// Another program of this user at the socket: it listens there and takes
// every connection without reading a byte, or takes none.
class ForeignListener {
public:
    ForeignListener(const std::string& path, bool takes) {
        mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_un address = AddressOf(path);
        mListening = bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(mFd, 8) == 0;
        if (takes && mListening)
            mTaker = std::thread([this] {
                while (!mQuit) {
                    pollfd p{mFd, POLLIN, 0};
                    if (poll(&p, 1, 10) == 1) {
                        const int peer = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
                        if (peer >= 0) mTaken.push_back(peer);
                    }
                }
            });
    }
    ~ForeignListener() {
        mQuit = true;
        if (mTaker.joinable()) mTaker.join();
        for (int fd : mTaken) close(fd);
        close(mFd);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    bool listening() const { return mListening; }

private:
    int mFd = -1;
    bool mListening = false;
    std::atomic<bool> mQuit{false};
    std::thread mTaker;
    std::vector<int> mTaken;
};

// The system calls a wait for time and one for a descriptor go through.
#ifdef SYS_poll
constexpr long kPollCalls[] = {SYS_poll, SYS_ppoll};
#else
constexpr long kPollCalls[] = {SYS_ppoll, SYS_ppoll};
#endif
#ifdef SYS_nanosleep
constexpr long kSleepCalls[] = {SYS_nanosleep, SYS_clock_nanosleep};
#else
constexpr long kSleepCalls[] = {SYS_clock_nanosleep, SYS_clock_nanosleep};
#endif

// The number of the system call the thread `task` of process `pid` waits
// in (-1 when it runs or has ended).
long WaitingIn(pid_t pid, pid_t task) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/syscall";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[64] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
    return std::strtol(text, nullptr, 10);
}

// Polls until `child` waits in one of `calls` (true) or has ended (false,
// its exit status left in `status`), within 20 seconds.
bool UntilWaitingIn(pid_t child, const long (&calls)[2], int* status) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
        if (waitpid(child, status, WNOHANG) == child) return false;
        const long call = WaitingIn(child, child);
        for (long c : calls)
            if (call == c) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The id of this process's thread named `name`; 0 when there is none.
pid_t ThreadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        std::getline(comm, seen);
        if (seen == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
}

// The answer a raw connection to `path` gets within `seconds`: the byte
// read, 0 for the connection closed unanswered, -1 for none in time.
int AnswerWithin(const std::string& path, int seconds) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    int answer = -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        if (poll(&p, 1, seconds * 1000) == 1) answer = read(fd, &byte, 1) == 1 ? byte : 0;
    }
    close(fd);
    return answer;
}
}  // namespace

TEST(SingleInstance, SecondProcessHandsOverPathsUnchangedAndInOrder) {
    ListenFixture f;
    ASSERT_TRUE(f.listener) << f.problem;
    auto& listener = f.listener;
    auto& problem = f.problem;
    const std::string& socketPath = f.socketPath;
    // A second claim finds the first one answering.
    EXPECT_EQ(InstanceListener::Claim(socketPath, &problem), nullptr);
    EXPECT_TRUE(problem.empty());
    // Its probe, a peer gone without a word, delivers nothing.
    EXPECT_FALSE(listener->acceptOne(5000));

    const std::vector<std::string> paths = {"/photos/a b.CR2", "/photos/it's.CR3", "/photos/Zürich 東京.cr2"};
    const pid_t child = SendFromChild(socketPath, paths);
    const std::optional<std::vector<std::string>> received = listener->acceptOne(5000);
    EXPECT_EQ(ExitStatusOf(child), 0);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, paths);
}

TEST(SingleInstance, MessageOverTheBoundIsRefused) {
    ListenFixture f;
    ASSERT_TRUE(f.listener) << f.problem;
    const pid_t child = SendFromChild(f.socketPath, {std::string(kMaxHandOverBytes, 'x')});
    EXPECT_FALSE(f.listener->acceptOne(5000));
    EXPECT_EQ(ExitStatusOf(child), 1);
}

TEST(SingleInstance, StaleSocketIsReplaced) {
    TempFolder dir;
    const std::string socketPath = dir / "q.socket";
    {
        // A socket file nobody listens at, as a crashed program leaves it.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    std::string problem;
    std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(socketPath, &problem);
    EXPECT_TRUE(listener) << problem;
}

// A program listening whose queue of connections is full still holds its
// socket: a start finds it there, not a socket to replace; and a path too
// long is said so, whatever an earlier call left in errno.
TEST(SingleInstance, BusySocketIsNotReplaced) {
    TempFolder dir;
    const std::string socketPath = dir / "q.socket";
    ForeignListener foreign(socketPath, false);
    ASSERT_TRUE(foreign.listening());
    std::vector<int> queued;
    for (int fd; (fd = SilentPeer(socketPath)) >= 0;) queued.push_back(fd);
    std::string problem;
    EXPECT_EQ(InstanceListener::Claim(socketPath, &problem), nullptr);
    EXPECT_TRUE(problem.empty()) << problem;
    // Still the foreign program's: one more connection is refused for now.
    EXPECT_EQ(SilentPeer(socketPath), -1);
    for (int fd : queued) close(fd);

    errno = EAGAIN;
    EXPECT_EQ(InstanceListener::Claim(dir / std::string(200, 'x'), &problem), nullptr);
    EXPECT_NE(problem.find("too long"), std::string::npos) << problem;
}

TEST(SingleInstance, FolderMustBeThisUsersOwnAndNoLink) {
    TempFolder dir;
    std::string problem;
    const std::string runtime = dir.folder("run");
    EXPECT_EQ(SingleInstanceFolder(runtime.c_str(), "/tmp", &problem), runtime + "/zandrith");
    EXPECT_TRUE(problem.empty());

    const std::string linked = dir.folder("linked");
    const std::string elsewhere = dir.folder("elsewhere");
    ASSERT_EQ(symlink(elsewhere.c_str(), (linked + "/zandrith").c_str()), 0);
    EXPECT_EQ(SingleInstanceFolder(linked.c_str(), "/tmp", &problem), "");
    EXPECT_FALSE(problem.empty());

    // Without a runtime folder: a private folder in the temporary folder.
    problem.clear();
    const std::string tmp = dir.folder("tmp");
    const std::string folder = SingleInstanceFolder(nullptr, tmp, &problem);
    EXPECT_EQ(folder, tmp + "/zandrith-" + std::to_string(getuid()));
    EXPECT_TRUE(problem.empty());
}

// A taker's answer, and what the later start makes of it: the paths kept
// only when it took them and said so, the later start told it is stopping
// only when the answer said that.
TEST(SingleInstanceAnswer, LaterStartHearsWhetherThePathsWereTaken) {
    struct Case {
        const char* name;
        std::optional<bool> answer;  // none: no answer given
        bool kept;
        int status;  // the later start's: 0 taken, 2 told stopping, 1 neither
    };
    for (const Case& c :
         {Case{"taken", true, true, 0}, Case{"stopping", false, false, 2}, Case{"no answer", std::nullopt, false, 1}}) {
        ListenFixture f;
        ASSERT_TRUE(f.listener) << f.problem;
        const std::vector<std::string> paths = {"/photos/a.CR2", "/photos/b.CR3"};
        const pid_t child = fork();
        if (child == 0) {
            bool stopping = false;
            const bool taken = HandOverPaths(f.socketPath, paths, &stopping);
            _exit(taken ? 0 : stopping ? 2 : 1);
        }
        std::vector<std::string> seen;
        bool reached = false;
        const auto received =
            f.listener->acceptOne(5000, [&](std::vector<std::string>& given, const InstanceListener::Reply& reply) {
                seen = given;
                if (c.answer) reached = reply(*c.answer);
            });
        EXPECT_EQ(ExitStatusOf(child), c.status) << c.name;
        EXPECT_EQ(seen, paths) << c.name;
        EXPECT_EQ(reached, c.answer.has_value()) << c.name;
        EXPECT_EQ(received.has_value(), c.kept) << c.name;
        if (received) {
            EXPECT_EQ(*received, paths) << c.name;
        }
    }
}

// A later start gone before the answer reached it was never told its paths
// were taken: they are not kept, so that the files it reported not converted
// are not converted behind its back.
TEST(SingleInstanceAnswer, PathsAreNotKeptWhenTheAnswerNeverReachedTheLaterStart) {
    ListenFixture f;
    ASSERT_TRUE(f.listener) << f.problem;
    const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, f.socketPath.c_str());
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string message = std::string("/photos/a.CR2") + '\0';
    ASSERT_EQ(send(peer, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    bool reached = true;
    const auto received =
        f.listener->acceptOne(5000, [&](std::vector<std::string>&, const InstanceListener::Reply& reply) {
            close(peer);  // gone, its paths sent
            reached = reply(true);
        });
    EXPECT_FALSE(reached);
    EXPECT_FALSE(received);
}

// A second Ctrl-C ends the program at once, its socket with it while it
// listens; once its listener has gone (the socket removed, perhaps claimed
// by a program started since), the exit leaves the path alone.
TEST(SingleInstanceExit, SecondCtrlCRemovesTheSocketOnlyWhileListening) {
    struct Case {
        const char* name;
        bool listening;  // else the listener ended, another file made there
        bool removed;
    };
    for (const Case& c : {Case{"listening", true, true}, Case{"listener gone", false, false}}) {
        TempFolder dir;
        const std::string socketPath = dir / "q.socket";
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            TakeStopsFromStart();
            std::string problem;
            std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(socketPath, &problem);
            if (!listener) _exit(2);
            if (!c.listening) {
                listener.reset();
                close(open(socketPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            }
            raise(SIGINT);  // the first: a cancel
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(3);
            alarm(30);  // a hang guard: ends it by SIGALRM
            for (;;) pause();
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << c.name;
        close(ready[0]);
        kill(child, SIGINT);  // the second, from another sender
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.name << ": " << status;
        EXPECT_EQ(access(socketPath.c_str(), F_OK) != 0, c.removed) << c.name;
    }
}

// A later start's hand-over, connecting, sending and waiting for the
// answer, is bounded by one deadline whatever is at the socket: a program
// that takes the connection and reads nothing of 900 KB of paths, or one
// whose queue of connections is full, costs it that deadline (it ends,
// told nothing); a program that is stopping tells it so at once, its
// paths unread, even with nine silent peers ahead of it. One deadline, not
// one for each step: a start held past three seconds was held by two.
TEST(SingleInstanceHandOver, EndsWithinItsDeadlineWhateverIsAtTheSocket) {
    enum class AtSocket { kTakesNeverReads, kQueueFull, kStopping };
    struct Case {
        const char* name;
        AtSocket at;
        bool many;  // 900 KB of paths, else two
        int status;
    };
    const Case cases[] = {
        {"takes, never reads, 900 KB", AtSocket::kTakesNeverReads, true, 1},
        {"takes, never reads, two paths", AtSocket::kTakesNeverReads, false, 1},
        {"its queue full", AtSocket::kQueueFull, false, 1},
        {"stopping, 900 KB, nine silent peers ahead", AtSocket::kStopping, true, 2},
        {"stopping, two paths, nine silent peers ahead", AtSocket::kStopping, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string socketPath = dir / "q.socket";
        std::unique_ptr<ForeignListener> foreign;
        std::unique_ptr<InstanceListener> listener;
        std::vector<int> silent;
        if (c.at == AtSocket::kStopping) {
            std::string problem;
            listener = InstanceListener::Claim(socketPath, &problem);
            ASSERT_TRUE(listener) << problem;
            listener->answerStopping();
            for (int i = 0; i < 9; ++i) silent.push_back(SilentPeer(socketPath));
        } else {
            foreign = std::make_unique<ForeignListener>(socketPath, c.at == AtSocket::kTakesNeverReads);
            ASSERT_TRUE(foreign->listening());
            if (c.at == AtSocket::kQueueFull)
                for (int fd; (fd = SilentPeer(socketPath)) >= 0;) silent.push_back(fd);
        }
        const std::vector<std::string> paths =
            c.many ? ManyPaths() : std::vector<std::string>{"/photos/a.CR2", "/photos/b.CR3"};
        const auto began = std::chrono::steady_clock::now();
        // A hang guard well past the two seconds.
        EXPECT_EQ(ExitStatusWithin(HandOverFromChild(socketPath, paths), 20), c.status);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, c.status == 2 ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(3000));
        for (int fd : silent)
            if (fd >= 0) close(fd);
    }
}

// The listener's end tells the later starts that connected before it went
// that this program is stopping, whether or not it was answering: none is
// left to find the socket closed.
TEST(SingleInstanceHandOver, TheListenersEndTellsThoseWaitingThatItIsStopping) {
    for (const bool answering : {false, true}) {
        SCOPED_TRACE(answering ? "answering" : "not answering");
        TempFolder dir;
        const std::string socketPath = dir / "q.socket";
        std::string problem;
        std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(socketPath, &problem);
        ASSERT_TRUE(listener) << problem;
        const pid_t child = HandOverFromChild(socketPath, {"/photos/a.CR2"});
        // Connected: the connection waits to be taken.
        pollfd p{listener->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        if (answering) listener->answerStopping();
        listener.reset();
        EXPECT_EQ(ExitStatusWithin(child, 20), 2);
        EXPECT_NE(access(socketPath.c_str(), F_OK), 0);
    }
}

// Another user's process that reaches the socket (here through folders
// opened to it) is told nothing, taken or stopping: its connection is
// closed unanswered, by the listening thread and the answering one alike,
// and at once, not left open till the program ends.
TEST(SingleInstanceHandOver, AnotherUserIsToldNothing) {
    for (const bool answering : {false, true}) {
        SCOPED_TRACE(answering ? "answering that it is stopping" : "taking hand-overs");
        TempFolder dir;
        const std::string socketPath = dir / "q.socket";
        std::string problem;
        std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(socketPath, &problem);
        ASSERT_TRUE(listener) << problem;
        chmod(dir.path().c_str(), 0755);
        chmod(socketPath.c_str(), 0777);
        if (answering) listener->answerStopping();
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(3);
            bool stopping = false;
            const bool taken = HandOverPaths(socketPath, {"/photos/a.CR2"}, &stopping);
            if (answering && AnswerWithin(socketPath, 10) != 0) _exit(4);
            _exit(taken ? 0 : stopping ? 2 : 1);
        }
        if (!answering) {
            bool reached = false;
            const auto received = listener->acceptOne(
                20000, [&](std::vector<std::string>&, const InstanceListener::Reply& reply) { reached = reply(true); });
            EXPECT_FALSE(received);
            EXPECT_FALSE(reached);
        }
        EXPECT_EQ(ExitStatusWithin(child, 20), 1);
    }
}

// However often it is asked to, one thread answers, and none is left once
// the listener has gone, nor any descriptor of it.
TEST(SingleInstanceHandOver, OneThreadAnswersUntilTheListenerGoes) {
    auto answeringThreads = [] {
        int count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            count += name == "zandrith-socket";
        }
        return count;
    };
    auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    TempFolder dir;
    const auto before = descriptors();
    std::string problem;
    std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(dir / "q.socket", &problem);
    ASSERT_TRUE(listener) << problem;
    listener->answerStopping();
    listener->answerStopping();
    EXPECT_EQ(answeringThreads(), 1);
    listener.reset();
    EXPECT_EQ(answeringThreads(), 0);
    EXPECT_EQ(descriptors(), before);
}

// The answering thread takes connections beside the listening thread: each
// later start is told by one of them, and neither is ever left waiting in
// a take of a connection the other took.
TEST(SingleInstanceHandOver, TheAnsweringThreadBesideTheListeningOne) {
    TempFolder dir;
    const std::string socketPath = dir / "q.socket";
    std::string problem;
    std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(socketPath, &problem);
    ASSERT_TRUE(listener) << problem;
    listener->answerStopping();
    std::atomic<bool> quit{false}, done{false};
    std::atomic<int> turns{0};
    std::thread listening([&] {
        while (!quit) {
            listener->acceptOne(20,
                                [](std::vector<std::string>&, const InstanceListener::Reply& reply) { reply(false); });
            ++turns;
        }
        done = true;
    });
    // The listening thread comes back from every look, a connection or none.
    auto listeningTurns = [&] {
        const int before = turns.load();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (turns.load() < before + 2 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return turns.load() >= before + 2;
    };
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = AddressOf(socketPath);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const std::string message = std::string("/photos/a.CR2") + '\0';
        send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        char answer = 0;
        EXPECT_TRUE(poll(&p, 1, 10000) == 1 && read(fd, &answer, 1) == 1 && answer == 'S');
        close(fd);
        if (!listeningTurns()) {
            ADD_FAILURE() << "the listening thread is held in a take";
            break;
        }
    }
    quit = true;
    // A take the test found held is freed, so that the thread can be joined.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) shutdown(listener->fd(), SHUT_RDWR);
    listening.join();
}

// A later start that finds the program it hands over to busy waits for it
// within its deadline, and hands over: a queue of connections full until
// the program takes them, and 900 KB of paths, more than the socket holds,
// read only once the later start waits to send the rest.
TEST(SingleInstanceHandOver, WaitsForAProgramBusyWithinItsDeadline) {
    struct Case {
        const char* name;
        bool queueFull;              // else 900 KB of paths
        const long (&waitingIn)[2];  // the later start's wait
    };
    const Case cases[] = {{"its queue full", true, kSleepCalls}, {"900 KB of paths", false, kPollCalls}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListenFixture f;
        ASSERT_TRUE(f.listener) << f.problem;
        std::vector<int> silent;
        if (c.queueFull)
            for (int fd; (fd = SilentPeer(f.socketPath)) >= 0;) silent.push_back(fd);
        const std::vector<std::string> paths =
            c.queueFull ? std::vector<std::string>{"/photos/a.CR2", "/photos/b.CR3"} : ManyPaths();
        // As HandOverFromChild, the peers ahead closed in it too: it would
        // hold them open.
        const pid_t child = fork();
        if (child == 0) {
            for (int fd : silent) close(fd);
            bool stopping = false;
            const bool taken = HandOverPaths(f.socketPath, paths, &stopping);
            _exit(taken ? 0 : stopping ? 2 : 1);
        }
        int status = 0;
        const bool waiting = UntilWaitingIn(child, c.waitingIn, &status);
        EXPECT_TRUE(waiting) << "ended at once, status " << status;
        // Those ahead of it gone, each taken with nothing in it.
        for (int fd : silent) close(fd);
        std::optional<std::vector<std::string>> received;
        for (size_t i = 0; i <= silent.size() && !received; ++i) received = f.listener->acceptOne(5000);
        if (waiting) {
            EXPECT_EQ(ExitStatusWithin(child, 20), 0);
        }
        EXPECT_EQ(received, std::optional<std::vector<std::string>>(paths));
    }
}

// The answering thread goes on answering whatever stops it short: a signal
// handled on its own thread (as a child's end may be), and a limit of
// address space with little room left, under which its stack still fits.
TEST(SingleInstanceHandOver, TheAnsweringThreadAnswersWhateverComes) {
    enum class Comes { kSignal, kAddressSpaceLimit };
    for (const Comes comes : {Comes::kSignal, Comes::kAddressSpaceLimit}) {
        SCOPED_TRACE(comes == Comes::kSignal ? "a signal on its thread" : "an address-space limit");
        TempFolder dir;
        const std::string socketPath = dir / "q.socket";
        // In a process of its own: the signal's handler and the limit go with it.
        const pid_t child = fork();
        if (child == 0) {
            alarm(60);  // a hang guard
            if (comes == Comes::kAddressSpaceLimit) {
                std::ifstream status("/proc/self/status");
                unsigned long long kib = 0;
                for (std::string line; std::getline(status, line);)
                    if (line.rfind("VmSize:", 0) == 0) kib = std::stoull(line.substr(7));
                // Room for a small stack, not for a thread's usual 8 MiB.
                const rlim_t limit = (kib << 10) + (4u << 20);
                const rlimit space{limit, limit};
                if (kib == 0 || setrlimit(RLIMIT_AS, &space) != 0) _exit(3);
            }
            std::string problem;
            std::unique_ptr<InstanceListener> listener = InstanceListener::Claim(socketPath, &problem);
            if (!listener) _exit(3);
            listener->answerStopping();
            if (comes == Comes::kSignal) {
                static std::atomic<bool> handled{false};
                struct sigaction action {};
                action.sa_handler = [](int) { handled = true; };
                sigemptyset(&action.sa_mask);
                if (sigaction(SIGUSR1, &action, nullptr) != 0) _exit(3);
                const pid_t answering = ThreadNamed("zandrith-socket");
                if (answering == 0) _exit(4);
                // Once it waits for a connection.
                auto polling = [&] {
                    const long call = WaitingIn(getpid(), answering);
                    return call == kPollCalls[0] || call == kPollCalls[1];
                };
                while (!polling()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (syscall(SYS_tgkill, getpid(), answering, SIGUSR1) != 0) _exit(3);
                while (!handled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Told while the listener is there, not by its end.
            _exit(AnswerWithin(socketPath, 5) == 'S' ? 0 : 1);
        }
        EXPECT_EQ(ExitStatusWithin(child, 30), 0);
    }
}
