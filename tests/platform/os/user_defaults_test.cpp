#include "platform/os/user_defaults.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/user_defaults_testing.h"
#include "tests/support/as_user.h"

namespace {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-defaults-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an environment variable for one scope (nullopt: unset).
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : mName(name) {
        if (const char* old = std::getenv(name)) mOld = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (mOld)
            setenv(mName, mOld->c_str(), 1);
        else
            unsetenv(mName);
    }

private:
    const char* mName;
    std::optional<std::string> mOld;
};

TEST(UserDefaultsTest, ValuesComeBackExactlyThroughASecondStore) {
    TempFolder dir;
    const std::string file = dir.path() + "/sub/zandrith.conf";
    const std::string strings[] = {"$HOME",      "%d",    "a=b",     "#x",         "; y",
                                   "  lead",     "Größe", "trail  ", "\"quoted\"", "back\\slash",
                                   "two\nlines", "",      "[group]", "${HOME}/x",  "tab\there"};
    const int64_t integers[] = {0, -1, 2147483648LL, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max()};
    {
        UserDefaults store(file);
        EXPECT_EQ(store.problem(), "");
        for (size_t i = 0; i < std::size(strings); ++i)
            EXPECT_TRUE(store.setString("s" + std::to_string(i), strings[i]));
        for (size_t i = 0; i < std::size(integers); ++i)
            EXPECT_TRUE(store.setInteger("i" + std::to_string(i), integers[i]));
        EXPECT_TRUE(store.setBool("yes", true));
        EXPECT_TRUE(store.setBool("no", false));
        // Every write reaches the file at once, each key under its own name.
        const std::string text = ReadFile(file);
        EXPECT_NE(text.find("\ni1=-1\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("\nyes="), text.rfind("\nyes="));
    }
    UserDefaults second(file);
    for (size_t i = 0; i < std::size(strings); ++i)
        EXPECT_EQ(second.stringForKey("s" + std::to_string(i)), strings[i]) << i;
    for (size_t i = 0; i < std::size(integers); ++i)
        EXPECT_EQ(second.integerForKey("i" + std::to_string(i)), integers[i]) << i;
    EXPECT_TRUE(second.boolForKey("yes"));
    EXPECT_FALSE(second.boolForKey("no"));
    EXPECT_FALSE(second.saveFailed());
}

TEST(UserDefaultsTest, StandardPathFollowsTheBaseDirectoryRules) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string path;
    };
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/zandrith/zandrith.conf"},
        {"/cfg/", "/home/u", "/cfg/zandrith/zandrith.conf"},
        {std::nullopt, "/home/u", "/home/u/.config/zandrith/zandrith.conf"},
        {"", "/home/u", "/home/u/.config/zandrith/zandrith.conf"},
        {"relative/cfg", "/home/u", "/home/u/.config/zandrith/zandrith.conf"},
    };
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(UserDefaults::StandardPath(), c.path) << c.xdg.value_or("(unset)");
    }

    // The store writes there, making the folders it needs.
    TempFolder dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path() + "/config");
    {
        UserDefaults store(UserDefaults::StandardPath());
        store.setInteger("k", 5);
    }
    const std::string file = dir.path() + "/config/zandrith/zandrith.conf";
    EXPECT_EQ(ReadFile(file), "k=5\n");
    struct stat info;
    ASSERT_EQ(stat((dir.path() + "/config/zandrith").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(UserDefaultsTest, TypedReadsFallBackToTheRegisteredDefault) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    WriteFile(file,
              "# kept as it is\n"
              "int_bad=12x\nint_blank=\nint_spaced=  7 \nint_plus=+8\n"
              "int_huge=99999999999999999999\n"
              "bool_bad=maybe\nbool_true=true\nbool_one=1\nbool_no=no\n");
    UserDefaults store(file);
    store.registerDefaults({{"int_bad", "4"},
                            {"int_blank", "5"},
                            {"int_spaced", "6"},
                            {"int_plus", "0"},
                            {"int_huge", "9"},
                            {"bool_bad", "YES"},
                            {"bool_true", "NO"},
                            {"bool_one", "NO"},
                            {"bool_no", "YES"},
                            {"absent", "text"}});
    struct IntCase {
        const char* key;
        int64_t value;
    };
    for (const IntCase& c : {IntCase{"int_bad", 4},
                             {"int_blank", 5},
                             {"int_spaced", 7},
                             {"int_plus", 8},
                             {"int_huge", 9},
                             {"unregistered", 0}})
        EXPECT_EQ(store.integerForKey(c.key), c.value) << c.key;
    struct BoolCase {
        const char* key;
        bool value;
    };
    for (const BoolCase& c : {BoolCase{"bool_bad", true},
                              {"bool_true", true},
                              {"bool_one", true},
                              {"bool_no", false},
                              {"unregistered", false}})
        EXPECT_EQ(store.boolForKey(c.key), c.value) << c.key;
    EXPECT_EQ(store.stringForKey("absent"), "text");
    EXPECT_EQ(store.stringForKey("int_bad"), "12x");

    // Registered defaults are never written; removing a key brings its
    // default back.
    store.setString("other", "x");
    const std::string text = ReadFile(file);
    EXPECT_EQ(text.find("absent"), std::string::npos);
    EXPECT_EQ(text.rfind("# kept as it is\n", 0), 0u);
    EXPECT_TRUE(store.removeObjectForKey("int_bad"));
    EXPECT_FALSE(store.hasStoredValue("int_bad"));
    EXPECT_EQ(UserDefaults(file).integerForKey("int_bad"), 0);  // nothing registered there
}

TEST(UserDefaultsTest, RunValuesAreReadButNeverWritten) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    UserDefaults store(file);
    store.registerDefaults({{"n", "1"}});
    store.setInteger("n", 3);
    store.setRunValue("n", "50");
    store.setRunValue("s", "run");
    EXPECT_EQ(store.integerForKey("n"), 50);
    EXPECT_EQ(store.stringForKey("s"), "run");

    // Storing the run's own value changes nothing on disk.
    store.setInteger("n", 50);
    EXPECT_EQ(UserDefaults(file).integerForKey("n"), 3);
    // Another value replaces the run value and is stored.
    store.setInteger("n", 51);
    EXPECT_EQ(store.integerForKey("n"), 51);
    EXPECT_EQ(UserDefaults(file).integerForKey("n"), 51);
    // A removed key keeps its run value for this run.
    store.removeObjectForKey("s");
    EXPECT_EQ(store.stringForKey("s"), "run");
    EXPECT_FALSE(UserDefaults(file).hasStoredValue("s"));
}

TEST(UserDefaultsTest, AFileThatCannotBeReadBackIsLeftAlone) {
    struct Case {
        const char* what;
        std::string contents;
    };
    const Case cases[] = {
        {"not UTF-8", "a=1\nb=\xff\xfe\nc=3\n"},      {"an empty key", "a=1\n=novalue\n"},
        {"a line without =", "a=1\ngarbage line\n"},  {"an open group", "a=1\n[unclosed\nx=1\n"},
        {"a NUL byte", std::string("a=1\nb\0\n", 7)}, {"a lone carriage return splitting a line", "a=1\r=2\n"},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        const std::string file = dir.path() + "/zandrith.conf";
        WriteFile(file, c.contents);
        UserDefaults store(file);
        EXPECT_NE(store.problem().find(file), std::string::npos) << c.what;
        // The line that breaks it, and where a reset puts the file.
        EXPECT_NE(store.problem().find("(line 2: \""), std::string::npos) << store.problem();
        EXPECT_NE(store.problem().find(file + ".bad"), std::string::npos) << store.problem();
        EXPECT_TRUE(store.setInteger("a", 9)) << c.what;
        EXPECT_EQ(store.integerForKey("a"), 9) << c.what;  // in memory for this run
        EXPECT_EQ(ReadFile(file), c.contents) << c.what;
    }

    // Something that is not a file at all.
    TempFolder dir;
    const std::string folderInTheWay = dir.path() + "/zandrith.conf";
    ASSERT_EQ(mkdir(folderInTheWay.c_str(), 0700), 0);
    UserDefaults store(folderInTheWay);
    EXPECT_NE(store.problem(), "");
    EXPECT_TRUE(store.setBool("b", true));
    EXPECT_TRUE(store.boolForKey("b"));

    // What the store writes itself, with comments, groups and Windows line
    // ends, reads back.
    const std::string accepted = "; comment\r\n  # indented comment\r\n\r\nkey.one = 1\r\n[other]\r\nkey.one=2\r\n";
    EXPECT_TRUE(UserDefaults::IsReadableSettingsText(accepted));
    const std::string file = dir.path() + "/ok.conf";
    WriteFile(file, accepted);
    EXPECT_EQ(UserDefaults(file).integerForKey("key.one"), 1);
}

TEST(UserDefaultsTest, AFileLargerThanAnySettingsFileIsNotRead) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    // A value filling the file to the limit is read; one byte more is not.
    const std::string head = "k=";
    for (const uint64_t size : {UserDefaults::kMaxFileBytes, UserDefaults::kMaxFileBytes + 1}) {
        WriteFile(file, head + std::string(size - head.size() - 1, 'v') + "\n");
        UserDefaults store(file);
        if (size == UserDefaults::kMaxFileBytes) {
            EXPECT_EQ(store.problem(), "");
            EXPECT_EQ(store.stringForKey("k").size(), size - 3);
            continue;
        }
        EXPECT_NE(store.problem().find(file + " is larger than 1 MiB"), std::string::npos) << store.problem();
        EXPECT_EQ(store.stringForKey("k"), "");
        EXPECT_TRUE(store.setInteger("other", 1));
        EXPECT_EQ(ReadFile(file).size(), size);  // left as it was
    }
}

TEST(UserDefaultsTest, ALinkedFileIsWrittenWhereTheLinkPoints) {
    TempFolder dir;
    const std::string target = dir.path() + "/dotfiles/zandrith.conf", link = dir.path() + "/zandrith.conf";
    ASSERT_EQ(mkdir((dir.path() + "/dotfiles").c_str(), 0700), 0);
    WriteFile(target, "a=1\n");
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    ASSERT_EQ(symlink("dotfiles/zandrith.conf", link.c_str()), 0);  // relative to the link's folder
    {
        UserDefaults store(link);
        EXPECT_EQ(store.integerForKey("a"), 1);
        EXPECT_TRUE(store.setInteger("b", 2));
    }
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadFile(target), "a=1\nb=2\n");
    // The replaced file keeps its mode; no temporary file stays beside it.
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(FolderEntries(dir.path() + "/dotfiles"),
              (std::vector<std::string>{"zandrith.conf", "zandrith.conf.lock"}));

    // A link to a file not yet there: the file is made at the target.
    const std::string dangling = dir.path() + "/other.conf", later = dir.path() + "/dotfiles/later.conf";
    ASSERT_EQ(symlink(later.c_str(), dangling.c_str()), 0);
    UserDefaults(dangling).setInteger("c", 3);
    ASSERT_EQ(lstat(dangling.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadFile(later), "c=3\n");
}

TEST(UserDefaultsTest, EachStoreTakesWhatAnotherStoreWroteMeanwhile) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    UserDefaults first(file), second(file);
    first.setInteger("n", 1);
    second.setInteger("m", 2);  // second read the file before n was there
    EXPECT_EQ(ReadFile(file), "n=1\nm=2\n");
    second.update([&] { second.setInteger("n", second.integerForKey("n") + 10); });
    first.update([&] { first.setInteger("n", first.integerForKey("n") + 10); });
    EXPECT_EQ(UserDefaults(file).integerForKey("n"), 21);
    EXPECT_EQ(first.integerForKey("m"), 2);
}

TEST(UserDefaultsTest, TheLineOfEachStoredKey) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    WriteFile(file, "# note\na=1\r\n\n  b = 2\na=3\n[group]\nc=4\n");
    UserDefaults store(file);
    EXPECT_EQ(store.integerForKey("a"), 3);
    EXPECT_EQ(store.lineOfKey("a"), 5);  // the one read
    EXPECT_EQ(store.lineOfKey("b"), 4);
    EXPECT_EQ(store.lineOfKey("c"), 0);  // not a key of this store
    store.setInteger("b", 5);
    EXPECT_EQ(store.lineOfKey("b"), 0);  // written since
}

// The new file keeps every line that reads back exactly, and only those.
TEST(UserDefaultsTest, AFileThatCannotBeReadBackIsMovedAsideOnRequest) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    const std::string contents = "a=1\ngarbage\n# note\r\nc = three\n=4\rd=\xff\ne=5";
    WriteFile(file, contents);
    UserDefaults store(file);
    ASSERT_NE(store.problem(), "");
    EXPECT_EQ(store.path(), "");
    ASSERT_TRUE(store.moveAsideUnusableFile());
    EXPECT_EQ(store.problem(), "");
    EXPECT_EQ(store.path(), file);
    EXPECT_EQ(store.movedAsideTo(), file + ".bad");
    EXPECT_EQ(ReadFile(file + ".bad"), contents);
    EXPECT_EQ(store.droppedLines(),
              (std::vector<std::pair<int, std::string>>{{2, "garbage"}, {5, "=4"}, {6, "d=\xff"}}));
    EXPECT_EQ(ReadFile(file), "a=1\n# note\nc = three\ne=5\n");
    EXPECT_EQ(store.stringForKey("c"), "three");
    EXPECT_EQ(store.integerForKey("e"), 5);
    EXPECT_TRUE(store.setInteger("b", 2));
    EXPECT_EQ(UserDefaults(file).integerForKey("a"), 1);
    EXPECT_EQ(UserDefaults(file).integerForKey("b"), 2);
    // A usable file stays where it is.
    EXPECT_FALSE(store.moveAsideUnusableFile());
}

// A reset never moves a file over one moved aside before: it takes the
// first free name.
TEST(UserDefaultsTest, AFileMovedAsideNeverReplacesAnother) {
    const struct {
        std::vector<std::string> there;  // moved aside before
        const char* next;
    } cases[] = {
        {{}, ".bad"},
        {{".bad"}, ".bad-2"},
        {{".bad", ".bad-2"}, ".bad-3"},
        {{".bad-2"}, ".bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        TempFolder dir;
        const std::string file = dir.path() + "/zandrith.conf";
        for (const std::string& name : c.there) WriteFile(file + name, "older original " + name);
        WriteFile(file, "n=7\ngarbage\n");
        UserDefaults store(file);
        EXPECT_NE(store.problem().find("moves it aside to " + file + c.next + " and"), std::string::npos)
            << store.problem();
        ASSERT_TRUE(store.moveAsideUnusableFile()) << store.moveAsideFailure();
        EXPECT_EQ(store.movedAsideTo(), file + c.next);
        EXPECT_EQ(ReadFile(file + c.next), "n=7\ngarbage\n");
        for (const std::string& name : c.there) EXPECT_EQ(ReadFile(file + name), "older original " + name);
        EXPECT_EQ(ReadFile(file), "n=7\n");
    }
}

// Runs `work` on a thread of its own whose renames and hard links stop
// before they reach the file system: `before` is given each ("rename" or
// "link") with its new name, the thread waiting meanwhile, then the call goes
// on. With `noReplaceRefused`, a rename that may not replace fails at once
// as on a file system that cannot do that (EINVAL). False when no system-call
// filter can be set here.
bool RunWithRenamesWatched(bool noReplaceRefused, const std::function<void()>& work,
                           const std::function<void(const std::string& call, const std::string& to)>& before) {
    struct Call {
        long number;
        const char* kind;
        int newName;  // the argument that holds it
    };
    std::vector<Call> calls = {{SYS_renameat2, "rename", 3}, {SYS_renameat, "rename", 3}, {SYS_linkat, "link", 3}};
#ifdef SYS_rename
    calls.push_back({SYS_rename, "rename", 1});
#endif
#ifdef SYS_link
    calls.push_back({SYS_link, "link", 1});
#endif
    const sock_filter load = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    std::vector<sock_filter> program = {load};
    // renameat2 with flags: refused; without: on to the others.
    const sock_filter refused[] = {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        load,
    };
    if (noReplaceRefused) program.insert(program.end(), std::begin(refused), std::end(refused));
    for (const Call& call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};

    // The filter is the worker thread's alone; this thread answers it.
    std::promise<int> listening;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        const int listener = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                                 ? -1
                                 : static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                            SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
        listening.set_value(listener);
        if (listener >= 0) work();
        done = true;
    });
    const int listener = listening.get_future().get();
    while (listener >= 0) {
        pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0 || !(ready.revents & POLLIN)) {
            if (done) break;
            continue;
        }
        seccomp_notif request = {};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
        for (const Call& call : calls) {
            // The worker shares this address space.
            if (request.data.nr == call.number)
                before(call.kind, reinterpret_cast<const char*>(request.data.args[call.newName]));
        }
        seccomp_notif_resp response = {};
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    worker.join();
    if (listener >= 0) close(listener);
    return listener >= 0;
}

// Another run (one whose lock file was removed under it, say) moves its own
// damaged file aside to the very name a reset chose, after the reset chose
// it: the reset never moves its file over that one, but to the next free
// name, on a file system that renames without replacing as on one that
// cannot (where it makes the new name as a link, then lets the old go).
TEST(UserDefaultsTest, AFileMovedAsideNeverReplacesOneMadeMeanwhile) {
    for (const bool noReplaceRefused : {false, true}) {
        SCOPED_TRACE(noReplaceRefused ? "no rename without replacing" : "rename without replacing");
        TempFolder dir;
        const std::string file = dir.path() + "/zandrith.conf";
        WriteFile(file, "n=7\ngarbage\n");
        UserDefaults store(file);
        ASSERT_NE(store.problem().find("moves it aside to " + file + ".bad and"), std::string::npos) << store.problem();
        std::vector<std::string> calls;
        const auto before = [&](const std::string& call, const std::string& to) {
            if (to == file + ".bad" && calls.empty()) WriteFile(to, "another run's original\n");
            calls.push_back(call + " " + to.substr(to.rfind('/') + 1));
        };
        bool moved = false;
        if (!RunWithRenamesWatched(
                noReplaceRefused, [&] { moved = store.moveAsideUnusableFile(); }, before))
            GTEST_SKIP() << "no system-call filter can be set here";
        const std::string kind = noReplaceRefused ? "link " : "rename ";
        EXPECT_EQ(calls, (std::vector<std::string>{kind + "zandrith.conf.bad", kind + "zandrith.conf.bad-2",
                                                   "rename zandrith.conf"}));
        ASSERT_TRUE(moved) << store.moveAsideFailure();
        EXPECT_EQ(store.movedAsideTo(), file + ".bad-2");
        EXPECT_EQ(ReadFile(file + ".bad"), "another run's original\n");
        EXPECT_EQ(ReadFile(file + ".bad-2"), "n=7\ngarbage\n");
        EXPECT_EQ(ReadFile(file), "n=7\n");
        EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"zandrith.conf", "zandrith.conf.bad",
                                                                       "zandrith.conf.bad-2", "zandrith.conf.lock"}));
    }
}

// A file of any size keeps every line that reads back, the counter too:
// when they are more than a settings file may hold, the longest go first,
// and each is named. A file too large to be read at all stays where it is,
// and the store says why.
TEST(UserDefaultsTest, AResetOfALargeFileKeepsTheLinesThatFit) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    const std::string longLine = "stray=" + std::string(UserDefaults::kMaxFileBytes, 'x');
    const std::string contents = "a=1\n" + longLine + "\ngarbage\nn=500\n";
    WriteFile(file, contents);
    UserDefaults store(file);
    ASSERT_NE(store.problem().find("is larger than 1 MiB"), std::string::npos) << store.problem();
    ASSERT_TRUE(store.moveAsideUnusableFile()) << store.moveAsideFailure();
    EXPECT_EQ(ReadFile(file), "a=1\nn=500\n");
    EXPECT_EQ(store.integerForKey("n"), 500);
    EXPECT_EQ(store.droppedLines(), (std::vector<std::pair<int, std::string>>{{3, "garbage"}}));
    EXPECT_EQ(store.longLinesDropped(),
              (std::vector<UserDefaults::LongLine>{{2, longLine.size(), longLine.substr(0, 60)}}));
    EXPECT_EQ(ReadFile(file + ".bad"), contents);

    // Readable lines only, more than fit: the longest are left out.
    std::string many;
    for (int i = 0; i < 3; ++i) many += "k" + std::to_string(i) + "=" + std::string(400 * 1024, 'v') + "\n";
    many += "n=9\n";
    WriteFile(file, many);
    UserDefaults full(file);
    ASSERT_TRUE(full.moveAsideUnusableFile()) << full.moveAsideFailure();
    EXPECT_EQ(full.movedAsideTo(), file + ".bad-2");
    EXPECT_EQ(full.longLinesDropped().size(), 1u);
    EXPECT_EQ(full.problem(), "");
    EXPECT_LE(ReadFile(file).size(), UserDefaults::kMaxFileBytes);
    EXPECT_EQ(full.integerForKey("n"), 9);

    // Past what a reset reads: left where it is.
    WriteFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), UserDefaults::kMaxResetBytes + 1), 0);
    UserDefaults huge(file);
    EXPECT_FALSE(huge.moveAsideUnusableFile());
    EXPECT_EQ(huge.moveAsideFailure(), "it is larger than 64 MiB, too large for its lines to be sorted out");
    EXPECT_EQ(huge.movedAsideTo(), "");
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(uint64_t(info.st_size), UserDefaults::kMaxResetBytes + 1);
}

// Two runs reset one damaged file at once, both having read it damaged:
// the original is always beside the file afterwards, never the repaired
// one in its place, and the one that comes second uses what the first
// made.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class UserDefaultsTwoResetsTest : public ::testing::Test {};

TEST_F(UserDefaultsTwoResetsTest, TheOriginalIsKept) {
    const std::string original = "n=500\ngarbage\n";
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempFolder dir;
        const std::string file = dir.path() + "/zandrith.conf";
        WriteFile(file, original);
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int c = 0; c < 2; ++c) {
            const pid_t child = fork();
            if (child == 0) {
                UserDefaults store(file);
                char byte = 0;
                if (store.problem().empty() || write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
                if (!store.moveAsideUnusableFile() || store.saveFailed()) _exit(3);
                if (store.integerForKey("n") != 500) _exit(4);
                _exit(store.foundRepaired() ? 10 : 11);
            }
            children.push_back(child);
        }
        char byte;
        for (int c = 0; c < 2; ++c) ASSERT_EQ(read(ready[0], &byte, 1), 1);
        ASSERT_EQ(write(go[1], "gg", 2), 2);
        std::vector<int> ends;
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            ends.push_back(WEXITSTATUS(status));
        }
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        std::sort(ends.begin(), ends.end());
        EXPECT_EQ(ends, (std::vector<int>{10, 11})) << "one moves it aside, the other finds it put right";
        EXPECT_EQ(ReadFile(file + ".bad"), original);
        EXPECT_EQ(ReadFile(file), "n=500\n");
        EXPECT_EQ(FolderEntries(dir.path()),
                  (std::vector<std::string>{"zandrith.conf", "zandrith.conf.bad", "zandrith.conf.lock"}));
    }
}

TEST(UserDefaultsTest, StoredValuesThatFailTheCheckReadAsTheDefault) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    WriteFile(file, "small=12\nbig=99\n");
    UserDefaults store(file);
    store.registerDefaults({{"small", "1"}, {"big", "1"}});
    store.setValueCheck([](const std::string&, const std::string& value) { return value.size() < 2 || value < "50"; });
    EXPECT_EQ(store.integerForKey("small"), 12);
    EXPECT_EQ(store.integerForKey("big"), 1);
    std::string stored;
    EXPECT_TRUE(store.storedValue("big", &stored));
    EXPECT_EQ(stored, "99");
}

// Holds every free descriptor the process may open, up to a low limit, for
// one scope.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &mOld);
        struct rlimit low = mOld;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) mHeld.push_back(fd);
    }
    ~NoFreeDescriptors() {
        for (int fd : mHeld) close(fd);
        setrlimit(RLIMIT_NOFILE, &mOld);
    }

private:
    struct rlimit mOld;
    std::vector<int> mHeld;
};

TEST(UserDefaultsTest, AWriteThatCannotReachTheFileIsReportedWithTheSystemsReason) {
    TempFolder dir;
    const std::string folder = dir.path() + "/zandrith";
    UserDefaults store(folder + "/zandrith.conf");
    EXPECT_EQ(store.problem(), "");
    EXPECT_TRUE(store.setInteger("k", 1));
    // The folder turns into a file after the store was opened.
    ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
    WriteFile(folder, "x");
    EXPECT_FALSE(store.saveFailed());
    EXPECT_FALSE(store.setInteger("k", 2));
    EXPECT_TRUE(store.saveFailed());
    // Its lock is taken first.
    EXPECT_EQ(store.saveFailure(), "no lock could be taken (" + folder + "/zandrith.conf.lock: Not a directory)");
    EXPECT_EQ(store.integerForKey("k"), 2);

    // No descriptor left for the new file (a low `ulimit -n`); the file
    // stays as it was.
    const std::string file = dir.path() + "/other.conf";
    UserDefaults limited(file);
    EXPECT_TRUE(limited.setInteger("k", 1));
    {
        NoFreeDescriptors none;
        EXPECT_FALSE(limited.setInteger("k", 2));
    }
    EXPECT_EQ(limited.saveFailure(), "no lock could be taken (" + file + ".lock: Too many open files)");
    EXPECT_EQ(ReadFile(file), "k=1\n");
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"other.conf", "other.conf.lock", "zandrith"}));
}

TEST(UserDefaultsTest, InMemoryWithoutAPath) {
    UserDefaults store{std::string()};
    EXPECT_EQ(store.path(), "");
    EXPECT_TRUE(store.setString("k", "v"));
    EXPECT_EQ(store.stringForKey("k"), "v");
    EXPECT_FALSE(store.saveFailed());
    // Nothing is shared: a step that needs the lock runs.
    bool ran = false;
    EXPECT_TRUE(store.updateUnderLock([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// Every write syncs the new settings to the disk under the temporary name
// before it renames them over the file: a power cut after the rename would
// otherwise leave an empty settings file, and the sequence numbers it held
// would be given out again.
TEST(UserDefaultsTest, EveryWriteSyncsBeforeItRenames) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    std::vector<std::string> events;
    UserDefaultsSeam seam;
    seam.synced = [](void* events, const std::string& temporary) {
        static_cast<std::vector<std::string>*>(events)->push_back("sync " + temporary);
    };
    seam.beforeRename = [](void* events, const std::string& temporary) {
        static_cast<std::vector<std::string>*>(events)->push_back("rename " + temporary);
    };
    seam.context = &events;
    SetUserDefaultsSeamForTesting(&seam);
    {
        UserDefaults store(file);
        store.setInteger("a", 1);  // a new file
        store.update([&] {
            store.setInteger("b", 2);
            store.setString("c", "3");
        });
        store.removeObjectForKey("a");  // the file replaced
    }
    SetUserDefaultsSeamForTesting(nullptr);
    ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
    for (size_t i = 0; i < events.size(); i += 2) {
        EXPECT_EQ(events[i].rfind("sync " + file + ".tmp-", 0), 0u) << events[i];
        EXPECT_EQ(events[i + 1], "rename " + events[i].substr(5));
    }
    EXPECT_EQ(ReadFile(file), "b=2\nc=3\n");
}

// A store of the settings file in another process, of this process's user,
// holding the file's lock inside an update until a store waits for it (the
// seam() a waiting store's process sets), or until waitedFor() is asked.
class HeldLock {
public:
    explicit HeldLock(const std::string& file) {
        if (pipe(mHeld) != 0 || pipe(mGo) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(mHeld[0]);
            close(mGo[1]);
            UserDefaults holder(file);
            char byte = 0;
            holder.update([&] {
                if (write(mHeld[1], "h", 1) != 1) _exit(2);
                if (read(mGo[0], &byte, 1) != 1) byte = 0;  // let go without a waiter
            });
            _exit(holder.lockFailed() ? 4 : byte == 'g' ? 0 : 3);
        }
        close(mHeld[1]);
        close(mGo[0]);
        char byte;
        EXPECT_EQ(read(mHeld[0], &byte, 1), 1) << "the holder did not start";
        mSeam.lockBusy = [](void* go) {
            const ssize_t ignored = write(*static_cast<int*>(go), "g", 1);
            (void)ignored;
        };
        mSeam.context = &mGo[1];
    }
    ~HeldLock() { waitedFor(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    const UserDefaultsSeam* seam() const { return &mSeam; }
    // Lets the holder go if no store did; true when a store waited for it.
    bool waitedFor() {
        if (mPid <= 0) return false;
        close(mGo[1]);
        close(mHeld[0]);
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = 0;
        mWaited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return mWaited;
    }

private:
    int mHeld[2] = {-1, -1}, mGo[2] = {-1, -1};
    pid_t mPid = -1;
    bool mWaited = false;
    UserDefaultsSeam mSeam;
};

struct LockCase {
    const char* name;
    bool folderAsLockFile;  // a folder where the lock file would be
    mode_t lockMode;        // a lock file root made with this mode; 0: none
    mode_t folderMode;      // of the settings folder
    bool asUser;            // the second store another user's
    bool fifoAsLockFile = false;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

// Two stores of one settings file take turns wherever the lock file stands:
// the one that comes second waits for the first's lock before it reads and
// writes the file. Neither a folder or a FIFO in the lock file's place, nor
// another user's lock file that this user may open only for reading, lets it
// go on unlocked.
// Suites of their own, so ctest runs them in a process of their own: they
// fork.
class UserDefaultsLockTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(UserDefaultsLockTest, TheSecondStoreWaitsForTheFirstsLock) {
    const LockCase& c = GetParam();
    if (c.asUser && geteuid() != 0) GTEST_SKIP() << "only root makes a lock file another user owns";
    TempFolder dir;
    GiveFolderToUnprivilegedUser(dir.path());
    const std::string folder = dir.path() + "/settings", file = folder + "/zandrith.conf", lock = file + ".lock";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteFile(file, "k=1\n");
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);  // any user's settings
    if (c.folderAsLockFile) ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
    if (c.fifoAsLockFile) {
        ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
    }
    if (c.lockMode) {
        WriteFile(lock, "");
        ASSERT_EQ(chmod(lock.c_str(), c.lockMode), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    HeldLock held(file);
    auto store = [&] {
        SetUserDefaultsSeamForTesting(held.seam());
        UserDefaults second(file);
        EXPECT_TRUE(second.setInteger("k", 2)) << second.saveFailure();
        SetUserDefaultsSeamForTesting(nullptr);
    };
    if (c.asUser)
        AsUnprivilegedUser(store);
    else
        store();
    EXPECT_TRUE(held.waitedFor()) << "the second store went on while the first held the lock";
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(ReadFile(file), "k=2\n");
}

INSTANTIATE_TEST_SUITE_P(LockFiles, UserDefaultsLockTest,
                         ::testing::Values(LockCase{"ALockFileOfItsOwn", false, 0, 0755, false},
                                           LockCase{"AFolderInTheLockFilesPlace", true, 0, 0755, false},
                                           LockCase{"AFifoInTheLockFilesPlace", false, 0, 0755, false, true},
                                           LockCase{"AnotherUsersLockFileOfMode0644", false, 0644, 0777, true},
                                           LockCase{"AnotherUsersLockFileOfMode0644InAFolderOfMode0333", false, 0644,
                                                    0333, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the thread sleeps in flock(fd, LOCK_EX), as /proc tells: a thread
// that runs reads as "running".
bool SleepsInFlock(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string fd, operation;
    return in >> number >> fd >> operation && number == SYS_flock && std::stoul(operation, nullptr, 16) == LOCK_EX;
}

std::atomic<bool> gInterrupted{false};
void NoteInterrupt(int) { gInterrupted = true; }

// A signal caught while a store waits for the lock (by a handler set
// without SA_RESTART, as a program's own may be) wakes the wait without
// ending it: the store takes the lock once the other process lets it go,
// and writes.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class UserDefaultsInterruptedWaitTest : public ::testing::Test {};

TEST_F(UserDefaultsInterruptedWaitTest, ASignalDoesNotEndTheWaitForTheLock) {
    const pid_t self = pid_t(syscall(SYS_gettid));
    if (!std::ifstream("/proc/self/task/" + std::to_string(self) + "/syscall"))
        GTEST_SKIP() << "the system does not tell a thread's system call";
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    WriteFile(file, "k=1\n");
    struct sigaction caught = {}, old = {};
    caught.sa_handler = NoteInterrupt;
    sigemptyset(&caught.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &caught, &old), 0);
    gInterrupted = false;
    HeldLock held(file);
    std::atomic<bool> stored{false};
    const pthread_t waiter = pthread_self();
    // Once the store sleeps in flock: one signal, then the holder lets go.
    std::thread interrupter([&] {
        while (!stored && !SleepsInFlock(self)) sched_yield();
        if (stored) return;
        pthread_kill(waiter, SIGUSR1);
        while (!gInterrupted) sched_yield();
        held.seam()->lockBusy(held.seam()->context);
    });
    UserDefaults store(file);
    EXPECT_TRUE(store.setInteger("k", 2)) << store.saveFailure();
    stored = true;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(gInterrupted) << "the store did not wait";
    EXPECT_TRUE(held.waitedFor());
    EXPECT_EQ(ReadFile(file), "k=2\n");
}

// No lock can be had: the lock file cannot be opened (a folder of mode 000
// or a link, even one to a file the user may read, stands in its place, or
// it is another user's of mode 0600), or it is not there and cannot be made
// (the folder may not be written: that is the reason given), whatever else
// the store could open or lock (the settings folder, here of mode 0777,
// another time of mode 0333). The store says so, naming the lock
// file with the reason, writes nothing to the file (values stay in memory),
// runs no step that must not run unlocked, and moves no file aside.
class UserDefaultsNoLockTest : public ::testing::Test {};

TEST_F(UserDefaultsNoLockTest, NothingIsWrittenAndNoStepThatNeedsTheLockRuns) {
    enum Kind { kFolder000, kLink, kLinkToTheSettings, kOthers0600, kNoneInAReadOnlyFolder };
    const struct {
        Kind kind;
        mode_t folderMode;
        const char* reason;
    } cases[] = {
        {kFolder000, 0333, "Permission denied"},
        {kLink, 0333, "Too many levels of symbolic links"},
        {kLinkToTheSettings, 0333, "Too many levels of symbolic links"},
        {kOthers0600, 0777, "Permission denied"},
        {kNoneInAReadOnlyFolder, 0555, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << c.kind << ": " << c.reason);
        if (c.kind == kOthers0600 && geteuid() != 0) continue;  // only root makes a file another user owns
        for (const char* contents : {"k=1\n", "k=1\ngarbage\n"}) {
            TempFolder dir;
            GiveFolderToUnprivilegedUser(dir.path());
            const std::string folder = dir.path() + "/settings", file = folder + "/zandrith.conf",
                              lock = file + ".lock";
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            WriteFile(file, contents);
            ASSERT_EQ(chmod(file.c_str(), 0666), 0);
            if (c.kind == kLink) {
                ASSERT_EQ(symlink("elsewhere", lock.c_str()), 0);
            }
            if (c.kind == kLinkToTheSettings) {
                ASSERT_EQ(symlink("zandrith.conf", lock.c_str()), 0);
            }
            if (c.kind == kFolder000) {
                ASSERT_EQ(mkdir(lock.c_str(), 0), 0);
            }
            if (c.kind == kOthers0600) {
                WriteFile(lock, "");
                ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
            }
            ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
            const bool usable = std::string(contents) == "k=1\n";
            AsUnprivilegedUser([&] {
                UserDefaults store(file);
                if (!usable) {
                    // A reset would move it aside: not without the lock.
                    EXPECT_FALSE(store.moveAsideUnusableFile());
                    EXPECT_EQ(store.moveAsideFailure(), "no lock could be taken (" + lock + ": " + c.reason + ")");
                    EXPECT_EQ(store.movedAsideTo(), "");
                    EXPECT_NE(store.problem(), "");
                    return;
                }
                EXPECT_EQ(store.problem(), "");
                EXPECT_EQ(store.integerForKey("k"), 1);
                int ran = 0;
                EXPECT_FALSE(store.updateUnderLock([&] { ++ran; }));
                EXPECT_TRUE(store.lockFailed());
                EXPECT_EQ(store.lockPath(), lock);
                EXPECT_EQ(store.lockFailure(), c.reason);
                EXPECT_EQ(store.saveFailure(), "no lock could be taken (" + lock + ": " + c.reason + ")");
                EXPECT_FALSE(store.setInteger("k", 2));
                EXPECT_EQ(store.integerForKey("k"), 2);
                EXPECT_FALSE(store.updateUnderLock([&] { ++ran; }));  // nor later, once the file is not used
                EXPECT_EQ(ran, 0);
            });
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
            if (c.kind == kFolder000) ASSERT_EQ(chmod(lock.c_str(), 0755), 0);
            EXPECT_EQ(ReadFile(file), contents);
            EXPECT_EQ(access((file + ".bad").c_str(), F_OK), -1);
        }
    }
}

// A step that must not happen twice (taking a number) counts only once the
// file holds what it stored, written under the lock: not when the folder
// may not be written (nor then any later step), not when the file cannot be
// read back, from the start or since another process broke it. The store
// gives the reason, and the file keeps what it held.
class UserDefaultsUnsavedTest : public ::testing::Test {};

TEST_F(UserDefaultsUnsavedTest, AStepThatNeedsTheLockCountsOnlyOnceWritten) {
    enum Kind { kFolderNotWritable, kUnreadableFromTheStart, kBrokenSince };
    const struct {
        Kind kind;
        const char* reason;
    } cases[] = {
        {kFolderNotWritable, "Permission denied"},
        {kUnreadableFromTheStart,
         "it holds text that cannot be read back exactly (line 2: \"garbage\"); it is left as it is"},
        {kBrokenSince, "it holds text that cannot be read back exactly (line 2: \"garbage\"); it is left as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TempFolder dir;
        GiveFolderToUnprivilegedUser(dir.path());
        const std::string folder = dir.path() + "/settings", file = folder + "/zandrith.conf";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        GiveFolderToUnprivilegedUser(folder);
        const std::string stored = c.kind == kUnreadableFromTheStart ? "n=50\ngarbage\n" : "n=50\n";
        WriteFile(file, stored);
        WriteFile(file + ".lock", "");
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod((file + ".lock").c_str(), 0644), 0);
        AsUnprivilegedUser([&] {
            UserDefaults store(file);
            if (c.kind == kFolderNotWritable) {
                ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
            }
            if (c.kind == kBrokenSince) WriteFile(file, "n=50\ngarbage\n");
            int64_t taken = -1;
            auto take = [&] {
                taken = store.integerForKey("n");
                store.setInteger("n", taken + 1);
            };
            EXPECT_FALSE(store.updateUnderLock(take));
            EXPECT_FALSE(store.lockFailed());
            EXPECT_EQ(store.unsavedReason(), c.reason);
            EXPECT_EQ(store.givenPath(), file);
            // Once the file missed a step, no later one counts.
            taken = -1;
            EXPECT_FALSE(store.updateUnderLock(take));
            EXPECT_EQ(taken, -1);
            EXPECT_EQ(store.unsavedReason(), c.reason);
            // Other settings go on in memory.
            store.setInteger("other", 1);
            EXPECT_EQ(store.integerForKey("other"), 1);
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        });
        EXPECT_EQ(ReadFile(file), c.kind == kFolderNotWritable ? "n=50\n" : "n=50\ngarbage\n");
    }
}

// A file that cannot be read back, its lock had, still stays where it is
// when it cannot be renamed (its folder may not be written): the store
// says why and goes on without it. Once it can be, it is moved aside, and
// nothing of the failure or of what was wrong with it stays: numbers are
// given out again.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class UserDefaultsMoveAsideTest : public ::testing::Test {};

TEST_F(UserDefaultsMoveAsideTest, AFileThatCannotBeRenamedStaysWithTheReason) {
    TempFolder dir;
    GiveFolderToUnprivilegedUser(dir.path());
    const std::string folder = dir.path() + "/settings", file = folder + "/zandrith.conf";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    GiveFolderToUnprivilegedUser(folder);
    const std::string contents = "n=50\ngarbage\n";
    WriteFile(file, contents);
    WriteFile(file + ".lock", "");
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod((file + ".lock").c_str(), 0644), 0);
    AsUnprivilegedUser([&] {
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        UserDefaults store(file);
        EXPECT_FALSE(store.moveAsideUnusableFile());
        EXPECT_EQ(store.moveAsideFailure(), "Permission denied");
        EXPECT_EQ(store.movedAsideTo(), "");
        EXPECT_NE(store.problem(), "");
        EXPECT_EQ(store.path(), "");
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        ASSERT_TRUE(store.moveAsideUnusableFile());
        EXPECT_EQ(store.moveAsideFailure(), "");
        EXPECT_EQ(store.unusableFile(), "");
        EXPECT_EQ(store.problem(), "");
        int64_t taken = -1;
        EXPECT_TRUE(store.updateUnderLock([&] {
            taken = store.integerForKey("n");
            store.setInteger("n", taken + 1);
        }));
        EXPECT_EQ(taken, 50);
    });
    EXPECT_EQ(ReadFile(file + ".bad"), contents);
    EXPECT_EQ(ReadFile(file), "n=51\n");
}

// While one process rewrites the settings file again and again, stores that
// another opens meanwhile find every stored value: never a missing file, a
// default in place of a stored value, or part of a file.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class UserDefaultsAcrossProcessesTest : public ::testing::Test {};

TEST_F(UserDefaultsAcrossProcessesTest, AStoreOpenedWhileAnotherWritesReadsAWholeFile) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    constexpr int kKeys = 40;
    auto key = [](int k) { return "key" + std::to_string(k); };
    auto value = [](int k) { return "stored value " + std::to_string(k); };
    {
        UserDefaults first(file);
        first.update([&] {
            for (int k = 0; k < kKeys; ++k) first.setString(key(k), value(k));
        });
    }
    int started[2], done[2];
    ASSERT_EQ(pipe(started), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(started[0]);
        close(done[1]);
        UserDefaults store(file);
        bool written = true;
        // Until the reader is done (its end of the pipe closes); bounded.
        for (int i = 0; written && i < 200000; ++i) {
            written = store.setInteger("counter", i);
            if (i == 0 && write(started[1], "w", 1) != 1) _exit(2);
            struct pollfd readerDone = {done[0], POLLIN, 0};
            if (poll(&readerDone, 1, 0) > 0) break;
        }
        _exit(written ? 0 : 1);
    }
    close(started[1]);
    close(done[0]);
    char byte;
    ASSERT_EQ(read(started[0], &byte, 1), 1);
    std::vector<std::pair<std::string, std::string>> defaults;
    for (int k = 0; k < kKeys; ++k) defaults.emplace_back(key(k), "the default");
    defaults.emplace_back("counter", "-1");
    for (int i = 0; i < 4000 && !HasFailure(); ++i) {
        UserDefaults reader(file);
        reader.registerDefaults(defaults);
        EXPECT_EQ(reader.problem(), "") << "store " << i;
        EXPECT_GE(reader.integerForKey("counter"), 0) << "store " << i;
        for (int k = 0; k < kKeys; ++k) EXPECT_EQ(reader.stringForKey(key(k)), value(k)) << "store " << i;
    }
    close(done[1]);
    close(started[0]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"zandrith.conf", "zandrith.conf.lock"}));
}

// Another run's lock for the tests below: the lock file's name opened and
// locked in this process, on a descriptor of its own, as a run of another
// process would.
class OtherRunsLock {
public:
    explicit OtherRunsLock(const std::string& lockPath) {
        mFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (mFd < 0 || flock(mFd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "no lock on " << lockPath;
    }
    ~OtherRunsLock() { letGo(); }
    OtherRunsLock(const OtherRunsLock&) = delete;
    OtherRunsLock& operator=(const OtherRunsLock&) = delete;
    bool held() const { return mFd >= 0; }
    void letGo() {
        if (mFd >= 0) close(mFd);
        mFd = -1;
    }

private:
    int mFd = -1;
};

// A cleaner removes the lock file (or moves it away) while a store waits
// for the lock, while it saves, or after its last look at it; another run
// then makes a new lock file and takes it. The store's step never runs
// while that run holds its lock (it waits for the lock at the name), and a
// save made under the removed file does not count: the step runs again on
// what the other run saved. No number is taken twice. A lock file or a
// temporary file removed with no other run about costs a retry, not a
// number.
enum class Removal { kWhileWaiting, kBeforeRename, kMovedBeforeRename, kAfterLastLook, kAlone, kTemporary };

struct RemovedLockCase {
    const char* name;
    Removal removal;
    int64_t taken;
    int waits;
};

void PrintTo(const RemovedLockCase& c, std::ostream* os) { *os << c.name; }

class UserDefaultsRemovedLockTest : public ::testing::TestWithParam<RemovedLockCase> {};

struct RemovedLockWorld {
    std::string file, lock;
    Removal removal = Removal::kWhileWaiting;
    std::optional<OtherRunsLock> first, other;
    int waits = 0, renames = 0;

    // The other run: the lock file removed (or moved away), a new one made
    // and locked; it takes the number 1 (saves 2) under it now or, when it
    // has only read the file so far, once the store waits for it.
    void otherRunTakesTheLock() {
        if (removal == Removal::kMovedBeforeRename)
            rename(lock.c_str(), (lock + ".moved").c_str());
        else
            unlink(lock.c_str());
        other.emplace(lock);
    }
    void otherRunSaves() {
        WriteFile(file + ".other", "n=2\n");
        rename((file + ".other").c_str(), file.c_str());
    }
};

TEST_P(UserDefaultsRemovedLockTest, OnlyTheLockFileAtItsNameCounts) {
    const RemovedLockCase& c = GetParam();
    TempFolder dir;
    RemovedLockWorld w;
    w.file = dir.path() + "/zandrith.conf";
    w.lock = w.file + ".lock";
    w.removal = c.removal;
    WriteFile(w.file, "n=1\n");
    // While waiting: the store waits for the lock a first run holds; the
    // other run comes meanwhile, and the first lets go.
    if (c.removal == Removal::kWhileWaiting) w.first.emplace(w.lock);
    UserDefaultsSeam seam;
    seam.context = &w;
    seam.lockBusy = [](void* context) {
        RemovedLockWorld& w = *static_cast<RemovedLockWorld*>(context);
        if (++w.waits == 1 && w.removal == Removal::kWhileWaiting) {
            w.otherRunTakesTheLock();
            w.otherRunSaves();
            w.first.reset();
            return;
        }
        // The other run read the file before the store's rename, and saves
        // once the store waits for it.
        if (w.removal == Removal::kAfterLastLook || w.removal == Removal::kMovedBeforeRename) w.otherRunSaves();
        w.other.reset();  // done, now that the store waits at the new name
    };
    seam.beforeRename = [](void* context, const std::string& temporary) {
        RemovedLockWorld& w = *static_cast<RemovedLockWorld*>(context);
        if (++w.renames > 1) return;
        if (w.removal == Removal::kBeforeRename) {
            w.otherRunTakesTheLock();
            w.otherRunSaves();
        }
        if (w.removal == Removal::kMovedBeforeRename) w.otherRunTakesTheLock();
        if (w.removal == Removal::kAlone) unlink(w.lock.c_str());
        if (w.removal == Removal::kTemporary) unlink(temporary.c_str());
    };
    seam.lockChecked = [](void* context, const std::string&) {
        RemovedLockWorld& w = *static_cast<RemovedLockWorld*>(context);
        if (w.renames == 1 && w.removal == Removal::kAfterLastLook) w.otherRunTakesTheLock();
    };
    SetUserDefaultsSeamForTesting(&seam);
    UserDefaults store(w.file);
    int64_t taken = -1;
    const bool saved = store.updateUnderLock([&] {
        EXPECT_FALSE(w.other && w.other->held()) << "the step ran while another run held the lock";
        taken = store.integerForKey("n");
        store.setInteger("n", taken + 1);
    });
    SetUserDefaultsSeamForTesting(nullptr);
    EXPECT_TRUE(saved) << store.unsavedReason();
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(ReadFile(w.file), "n=" + std::to_string(c.taken + 1) + "\n");
    EXPECT_EQ(w.waits, c.waits);
    std::vector<std::string> entries = {"zandrith.conf", "zandrith.conf.lock"};
    if (c.removal == Removal::kMovedBeforeRename) entries.push_back("zandrith.conf.lock.moved");
    EXPECT_EQ(FolderEntries(dir.path()), entries);
}

INSTANTIATE_TEST_SUITE_P(Removed, UserDefaultsRemovedLockTest,
                         ::testing::Values(RemovedLockCase{"WhileTheStoreWaits", Removal::kWhileWaiting, 2, 2},
                                           RemovedLockCase{"BeforeTheStoresRename", Removal::kBeforeRename, 2, 1},
                                           RemovedLockCase{"MovedAwayBeforeTheStoresRename",
                                                           Removal::kMovedBeforeRename, 2, 1},
                                           RemovedLockCase{"AfterTheStoresLastLook", Removal::kAfterLastLook, 2, 1},
                                           RemovedLockCase{"WithNoOtherRun", Removal::kAlone, 1, 0},
                                           RemovedLockCase{"ItsTemporaryFile", Removal::kTemporary, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lock file, or the store's temporary file, removed before every rename
// (a cleaner that never stops): the step is done again a bounded number of
// times, then ends unsaved with the reason naming what was removed, and the
// file keeps what it held.
TEST(UserDefaultsRemovedLockForEverTest, EndsUnsavedWithTheReason) {
    for (const bool temporary : {false, true}) {
        SCOPED_TRACE(temporary ? "temporary file" : "lock file");
        TempFolder dir;
        const std::string file = dir.path() + "/zandrith.conf";
        WriteFile(file, "n=1\n");
        struct World {
            std::string lock;
            bool temporary;
            int renames = 0;
        } w{file + ".lock", temporary};
        UserDefaultsSeam seam;
        seam.context = &w;
        seam.beforeRename = [](void* context, const std::string& temporaryPath) {
            World& w = *static_cast<World*>(context);
            ++w.renames;
            unlink(w.temporary ? temporaryPath.c_str() : w.lock.c_str());
        };
        SetUserDefaultsSeamForTesting(&seam);
        UserDefaults store(file);
        int steps = 0;
        const bool saved = store.updateUnderLock([&] {
            ++steps;
            store.setInteger("n", store.integerForKey("n") + 1);
        });
        SetUserDefaultsSeamForTesting(nullptr);
        EXPECT_FALSE(saved);
        EXPECT_EQ(steps, 101);
        EXPECT_EQ(w.renames, 101);
        EXPECT_EQ(store.unsavedReason(),
                  temporary ? "its temporary file (" + file +
                                  ".tmp-...) was removed by someone else 100 times while "
                                  "it was saved"
                            : "its lock file (" + w.lock + ") was removed 100 times while it was saved");
        EXPECT_EQ(ReadFile(file), "n=1\n");
        std::vector<std::string> entries = {"zandrith.conf"};
        if (temporary) entries.push_back("zandrith.conf.lock");
        EXPECT_EQ(FolderEntries(dir.path()), entries);
    }
}

// The descriptors the process has open.
int OpenDescriptors() { return static_cast<int>(FolderEntries("/proc/self/fd").size()); }

// A run that stays for hours (the desktop window open) finds its lock file
// replaced while it waits for the lock, again and again (a cleaner, a folder
// moved and made again, another run making a new one meanwhile): it waits at
// the new file each time, saves once it has that one's lock, and keeps no
// descriptor of the files it let go, which would pile up until it could open
// none.
TEST(UserDefaultsReplacedLockTest, TheLockFilesLetGoKeepNoDescriptor) {
    TempFolder dir;
    const std::string file = dir.path() + "/zandrith.conf";
    WriteFile(file, "n=1\n");
    struct World {
        std::string lock;
        std::unique_ptr<OtherRunsLock> other;
        int waits = 0;
    } w{file + ".lock", nullptr};
    constexpr int kReplaced = 30;
    UserDefaultsSeam seam;
    seam.context = &w;
    seam.lockBusy = [](void* context) {
        World& w = *static_cast<World*>(context);
        if (++w.waits > kReplaced) {
            w.other.reset();
            return;
        }
        // A new lock file at the name, locked by another run; the one the
        // store waits on is let go.
        unlink(w.lock.c_str());
        w.other = std::make_unique<OtherRunsLock>(w.lock);
    };
    UserDefaults store(file);
    ASSERT_TRUE(store.setInteger("n", 2));
    const int before = OpenDescriptors();
    w.other = std::make_unique<OtherRunsLock>(w.lock);
    SetUserDefaultsSeamForTesting(&seam);
    const bool saved = store.updateUnderLock([&] { store.setInteger("n", store.integerForKey("n") + 1); });
    SetUserDefaultsSeamForTesting(nullptr);
    EXPECT_TRUE(saved) << store.unsavedReason();
    EXPECT_EQ(w.waits, kReplaced + 1);
    EXPECT_EQ(w.other, nullptr);
    EXPECT_EQ(ReadFile(file), "n=3\n");
    EXPECT_EQ(OpenDescriptors(), before);
}

// A run that may only read the lock file (another user's, of mode 0644)
// finds it gone between its two opens: it opens again, and makes a new one
// where the folder lets it. A settings folder missing for a moment (moved
// away and back) is waited for. Each step is saved.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class UserDefaultsLockGoneTest : public ::testing::Test {};

TEST_F(UserDefaultsLockGoneTest, ALockFileOrFolderGoneForAMomentIsLookedForAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes a lock file another user owns";
    for (const bool folderGone : {false, true}) {
        SCOPED_TRACE(folderGone ? "the folder gone" : "the lock file gone between the opens");
        TempFolder dir;
        // The run may not make the settings folder again itself.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string folder = dir.path() + "/settings", file = folder + "/zandrith.conf", lock = file + ".lock";
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        WriteFile(file, "n=50\n");
        WriteFile(lock, "");
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
        // The folder is moved away before the run starts; the run asks this
        // process (root, who alone may move it in this folder) to put it
        // back once it found it gone.
        int ask[2], done[2];
        ASSERT_EQ(pipe(ask), 0);
        ASSERT_EQ(pipe(done), 0);
        std::thread mover([&] {
            char byte;
            if (read(ask[0], &byte, 1) != 1) return;
            rename((folder + ".away").c_str(), folder.c_str());
            if (write(done[1], "d", 1) != 1) ADD_FAILURE() << "the run was not told";
        });
        if (folderGone) {
            ASSERT_EQ(rename(folder.c_str(), (folder + ".away").c_str()), 0);
        }
        struct World {
            std::string lock;
            bool folderGone;
            int ask, done;
            int opens = 0, gone = 0;
        } w{lock, folderGone, ask[1], done[0]};
        UserDefaultsSeam seam;
        seam.context = &w;
        seam.betweenOpens = [](void* context, const std::string&) {
            World& w = *static_cast<World*>(context);
            if (++w.opens == 1 && !w.folderGone) unlink(w.lock.c_str());
        };
        seam.lockGone = [](void* context) {
            World& w = *static_cast<World*>(context);
            char byte;
            if (++w.gone == 2 && w.folderGone && write(w.ask, "m", 1) == 1 && read(w.done, &byte, 1) < 0) _exit(5);
        };
        const std::string numbers = TextAsUnprivilegedUser([&] {
            SetUserDefaultsSeamForTesting(&seam);
            UserDefaults store(file);
            std::string taken;
            for (int job = 0; job < 2; ++job) {
                int64_t n = -1;
                const bool saved = store.updateUnderLock([&] {
                    n = store.integerForKey("n");
                    store.setInteger("n", n + 1);
                });
                taken += saved ? std::to_string(n) + " " : "unsaved (" + store.saveFailure() + ") ";
            }
            SetUserDefaultsSeamForTesting(nullptr);
            return taken;
        });
        close(ask[1]);
        mover.join();
        for (int fd : {ask[0], done[0], done[1]}) close(fd);
        EXPECT_EQ(numbers, "50 51 ");
        EXPECT_EQ(ReadFile(file), "n=52\n");
    }
}

// A run held at its rename after its last look at its lock, in a sticky
// folder two users share: meanwhile the lock file is removed and the other
// user's run takes five numbers. The held run does not put its older file
// back over theirs: it takes its number after them, and none is taken
// twice.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class UserDefaultsHeldRenameTest : public ::testing::Test {};

TEST_F(UserDefaultsHeldRenameTest, NoNumberIsTakenTwice) {
    if (geteuid() != 0) GTEST_SKIP() << "only root runs as two users";
    TempFolder dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.path() + "/shared", file = folder + "/zandrith.conf";
    ASSERT_EQ(mkdir(folder.c_str(), 01777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    WriteFile(file, "n=1\n");
    ASSERT_EQ(chown(file.c_str(), kUnprivilegedUser, kUnprivilegedGroup), 0);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    struct World {
        std::string file;
        std::string theirs;
        int looks = 0;
    } w{file, "", 0};
    UserDefaultsSeam seam;
    seam.context = &w;
    seam.lockChecked = [](void* context, const std::string&) {
        World& w = *static_cast<World*>(context);
        if (++w.looks != 1) return;
        unlink((w.file + ".lock").c_str());
        w.theirs = TextAsUnprivilegedUser([&] {
            SetUserDefaultsSeamForTesting(nullptr);
            UserDefaults store(w.file);
            std::string taken;
            for (int i = 0; i < 5; ++i) {
                int64_t n = -1;
                if (store.updateUnderLock([&] {
                        n = store.integerForKey("n");
                        store.setInteger("n", n + 1);
                    }))
                    taken += std::to_string(n) + " ";
            }
            return taken;
        });
    };
    SetUserDefaultsSeamForTesting(&seam);
    UserDefaults store(file);
    int64_t taken = -1;
    const bool saved = store.updateUnderLock([&] {
        taken = store.integerForKey("n");
        store.setInteger("n", taken + 1);
    });
    SetUserDefaultsSeamForTesting(nullptr);
    EXPECT_TRUE(saved) << store.unsavedReason();
    EXPECT_EQ(w.theirs, "1 2 3 4 5 ");
    EXPECT_EQ(taken, 6);
    EXPECT_EQ(ReadFile(file), "n=7\n");
}

// A run killed inside its save leaves its temporary file; the next save of
// any store removes it, and every other temporary file a killed writer left
// (regular files named after the settings file with ".tmp-"), and nothing
// else: not other names, not folders, not links nor what they point at.
// A suite of its own, so ctest runs it in a process of its own: it forks.
class UserDefaultsKilledSaveTest : public ::testing::Test {};

TEST_F(UserDefaultsKilledSaveTest, TheNextSaveLeavesNoTemporaryFile) {
    TempFolder dir, elsewhere;
    const std::string file = dir.path() + "/zandrith.conf";
    WriteFile(file, "n=1\n");
    const pid_t child = fork();
    if (child == 0) {
        UserDefaultsSeam seam;
        seam.beforeRename = [](void*, const std::string&) { raise(SIGKILL); };
        SetUserDefaultsSeamForTesting(&seam);
        UserDefaults store(file);
        store.setInteger("n", 2);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string left = "zandrith.conf.tmp-" + std::to_string(child) + "-0";
    ASSERT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"zandrith.conf", "zandrith.conf.lock", left}));
    EXPECT_EQ(ReadFile(file), "n=1\n");

    // What may stand beside it.
    const std::vector<std::string> others = {"other.conf.tmp-1-0",    "zandrith.conf.tmp",      "zandrith.conf.tmpx-1",
                                             "zandrith.conf.bad",     "xzandrith.conf.tmp-1-0", "zandrith.conf.tmp-dir",
                                             "zandrith.conf.tmp-link"};
    WriteFile(dir.path() + "/zandrith.conf.tmp-1-0", "another killed writer's");
    for (const char* name : {"other.conf.tmp-1-0", "zandrith.conf.tmp", "zandrith.conf.tmpx-1", "zandrith.conf.bad",
                             "xzandrith.conf.tmp-1-0"})
        WriteFile(dir.path() + "/" + name, "kept");
    ASSERT_EQ(mkdir((dir.path() + "/zandrith.conf.tmp-dir").c_str(), 0755), 0);
    const std::string target = elsewhere.path() + "/zandrith.conf.tmp-9-9";
    WriteFile(target, "kept");
    ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/zandrith.conf.tmp-link").c_str()), 0);

    UserDefaults next(file);
    EXPECT_TRUE(next.setInteger("n", 5));
    EXPECT_EQ(ReadFile(file), "n=5\n");
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"zandrith.conf", "zandrith.conf.lock"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(dir.path()), expected);
    EXPECT_EQ(ReadFile(target), "kept");
}

}  // namespace
