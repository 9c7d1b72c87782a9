#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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
