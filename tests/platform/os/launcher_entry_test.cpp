// The dock's launcher entry: when each state is sent (the pacer, on a clock
// of the test's own), and the sender's last word.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os/launcher_entry.h"

namespace {
using Clock = LauncherPacer::Clock;
using std::chrono::milliseconds;

const LauncherProgress kHidden;
LauncherProgress Bar(double progress, int64_t count) { return {true, progress, true, count}; }

// The pacer through a run of states, each at its time: what is sent then,
// and when a state held back falls due.
TEST(LauncherPacer, SendsTheFirstChangeAtOnceThenTheLatestOfEachInterval) {
    struct Step {
        int atMs;
        bool update;  // an update, else a look at what is due
        LauncherProgress state;
        std::optional<LauncherProgress> sent;
        std::optional<int> dueAtMs;  // after the step
        const char* what;
    };
    const Step steps[] = {
        {0, true, kHidden, std::nullopt, std::nullopt, "hidden, as the dock starts: nothing"},
        {10, true, Bar(0.01, 3), Bar(0.01, 3), std::nullopt, "the first change: at once"},
        {20, true, Bar(0.02, 3), std::nullopt, 260, "within the interval: held"},
        {30, true, Bar(0.03, 3), std::nullopt, 260, "a later one replaces it"},
        {259, false, {}, std::nullopt, 260, "not yet due"},
        {260, false, {}, Bar(0.03, 3), std::nullopt, "due: the latest"},
        {300, true, Bar(0.03, 3), std::nullopt, std::nullopt, "the same as sent: nothing"},
        {400, true, Bar(0.04, 3), std::nullopt, 510, "within the interval of the one sent when due: held"},
        {600, true, Bar(0.5, 2), Bar(0.5, 2), std::nullopt, "past the interval: at once"},
        {700, true, Bar(0.6, 2), std::nullopt, 850, "held"},
        {800, true, Bar(0.5, 2), std::nullopt, std::nullopt, "back to what was sent: nothing held"},
        {900, false, {}, std::nullopt, std::nullopt, "nothing due"},
        {1000, true, kHidden, kHidden, std::nullopt, "hidden: at once"},
        {1250, true, Bar(0.1, 1), Bar(0.1, 1), std::nullopt, "a whole interval later: at once"},
    };
    // The window's own pace: four updates a second.
    LauncherPacer pacer(LauncherEntry::kInterval);
    const Clock::time_point start;
    for (const Step& s : steps) {
        const Clock::time_point now = start + milliseconds(s.atMs);
        const std::optional<LauncherProgress> sent = s.update ? pacer.update(s.state, now) : pacer.due(now);
        EXPECT_EQ(sent, s.sent) << s.what;
        const std::optional<Clock::time_point> due = pacer.dueAt();
        EXPECT_EQ(due.has_value(), s.dueAtMs.has_value()) << s.what;
        if (due && s.dueAtMs) EXPECT_EQ(*due, start + milliseconds(*s.dueAtMs)) << s.what;
    }
}

// The sender's thread sends what it is given, and on finishing sends
// everything hidden as its last word, however the states before it were
// paced; nothing after.
TEST(LauncherEntry, FinishingSendsEverythingHiddenLast) {
    struct Case {
        std::vector<LauncherProgress> states;
        const char* what;
    };
    const Case cases[] = {
        {{}, "nothing shown"},
        {{Bar(0.2, 4)}, "one state"},
        {{Bar(0.2, 4), Bar(0.3, 4), Bar(0.4, 3)}, "states held back"},
        {{Bar(0.2, 4), kHidden}, "hidden already"},
    };
    for (const Case& c : cases) {
        std::mutex lock;
        std::vector<LauncherProgress> sent;
        {
            LauncherEntry entry(
                [&](const LauncherProgress& state) {
                    std::lock_guard<std::mutex> guard(lock);
                    sent.push_back(state);
                },
                std::chrono::hours(1));
            for (const LauncherProgress& state : c.states) entry.update(state);
            entry.finish();
            entry.update(Bar(0.9, 1));
        }
        ASSERT_FALSE(sent.empty()) << c.what;
        EXPECT_EQ(sent.back(), kHidden) << c.what;
        // Before it, at most one state of the hour (which one depends on
        // when the thread woke), none after the finish.
        EXPECT_LE(sent.size(), 2u) << c.what;
        if (sent.size() == 2) EXPECT_NE(std::find(c.states.begin(), c.states.end(), sent[0]), c.states.end()) << c.what;
    }
}

// A state held back is sent when it falls due, with no update after it to
// wake the sender, and not before the interval since the one before it.
TEST(LauncherEntry, SendsTheStateHeldBackWhenItFallsDue) {
    const milliseconds interval(300);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<LauncherProgress, Clock::time_point>> sent;
    LauncherEntry* sender = nullptr;
    {
        LauncherEntry entry(
            [&](const LauncherProgress& state) {
                std::lock_guard<std::mutex> guard(lock);
                sent.emplace_back(state, Clock::now());
                // Given while the first is sent: well within its interval.
                if (sent.size() == 1) sender->update(Bar(0.5, 1));
                changed.notify_all();
            },
            interval);
        sender = &entry;
        const Clock::time_point given = Clock::now();
        entry.update(Bar(0.25, 2));
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return sent.size() >= 2; });
        ASSERT_EQ(sent.size(), 2u) << "the state held back was not sent before the finish";
        EXPECT_EQ(sent[0].first, Bar(0.25, 2));
        EXPECT_EQ(sent[1].first, Bar(0.5, 1));
        // The first was sent after it was given, the second an interval later.
        EXPECT_GE(sent[1].second - given, interval);
        guard.unlock();
        entry.finish();
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.back().first, kHidden);
}

TEST(LauncherEntry, ObjectPathIsAValidBusPathOfTheApplication) {
    const std::string a = LauncherEntry::ObjectPath("application://org.zandrith.Quillmark.desktop");
    EXPECT_EQ(a.rfind("/com/canonical/unity/launcherentry/", 0), 0u) << a;
    EXPECT_EQ(a.find_first_not_of("/abcdefghijklmnopqrstuvwxyz0123456789_", 1), std::string::npos) << a;
    EXPECT_NE(a, LauncherEntry::ObjectPath("application://other.desktop"));
}
}  // namespace
