/*
 * Drives QuitPolicy and AlertQueue with no window and no real main loop. The scheduling function
 * only stores callbacks in a vector, and the function that shows an alert records it and returns a
 * button code at once. A test asks or posts first, then runs the stored callbacks by hand in place
 * of the main loop's turn. The calls are logged in order, so the tests can check what came before
 * what.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/quit_policy.h"

namespace {
struct FakeQueue : QuitQueue {
    bool remain = false;
    std::vector<std::string> calls;
    bool jobsRemain() override { return remain; }
    void stopProcessingUI() override { calls.push_back("stopProcessingUI"); }
    void repaint() override { calls.push_back("repaint"); }
    void stopProcessing() override {
        calls.push_back("stopProcessing");
        remain = false;
    }
};

// The lambdas hold this, so the fixture must stay where it was built. answer is read when an alert
// is shown, so a test may set it after construction.
struct QuitFixture {
    FakeQueue queue;
    std::vector<std::function<void()>> scheduled;
    std::vector<AlertSheet> shown;
    int32_t answer = kAlertFirstButtonReturn;
    AlertQueue alerts{[this](std::function<void()> b) { scheduled.push_back(std::move(b)); },
                      [this](const AlertSheet& a) {
                          shown.push_back(a);
                          return answer;
                      }};
    QuitPolicy policy{queue, alerts};
    void runScheduled() {
        while (!scheduled.empty()) {
            // Taken out and erased before it runs: the callback may schedule another, and that
            // push_back could move the vector's elements while one of them is running.
            auto b = std::move(scheduled.front());
            scheduled.erase(scheduled.begin());
            b();
        }
    }
};
}  // namespace

TEST(QuitPolicy, NoJobsQuitsAndClosesAtOnce) {
    QuitFixture f;
    bool ended = false;
    EXPECT_TRUE(f.policy.applicationShouldTerminate([&] { ended = true; }));
    EXPECT_TRUE(f.policy.windowShouldClose([&] { ended = true; }));
    f.runScheduled();
    EXPECT_TRUE(f.shown.empty());
    EXPECT_FALSE(ended);  // the caller ends at once; nothing waits
}

TEST(QuitPolicy, JobsRemainAskAndAnswersDecide) {
    for (bool close : {false, true}) {
        for (int32_t answer : {kAlertFirstButtonReturn, kAlertSecondButtonReturn}) {
            QuitFixture f;
            f.queue.remain = true;
            f.answer = answer;
            bool ended = false;
            // Writes to the queue's own log, so one comparison shows that the end comes after
            // stopProcessing.
            auto then = [&] {
                f.queue.calls.push_back("end");
                ended = true;
            };
            const bool now = close ? f.policy.windowShouldClose(then) : f.policy.applicationShouldTerminate(then);
            EXPECT_FALSE(now);
            EXPECT_TRUE(f.shown.empty());  // asked later, on the main loop
            f.runScheduled();
            ASSERT_EQ(f.shown.size(), 1u);
            EXPECT_EQ(f.shown[0].title, "Processing jobs remain in queue.");
            EXPECT_EQ(f.shown[0].message, "Cancel all processing and quit?");
            EXPECT_EQ(f.shown[0].buttons, (std::vector<std::string>{"Yes", "No"}));
            EXPECT_EQ(f.shown[0].style, 1);
            if (answer == kAlertFirstButtonReturn) {
                EXPECT_EQ(f.queue.calls,
                          (std::vector<std::string>{"stopProcessingUI", "repaint", "stopProcessing", "end"}));
                // Closing then finds no job, so no second question.
                EXPECT_TRUE(f.policy.windowShouldClose({}));
            } else {
                // The end would be in this log too, so an empty one means that No stopped nothing
                // and ended nothing.
                EXPECT_TRUE(f.queue.calls.empty());
                EXPECT_FALSE(ended);
                EXPECT_TRUE(f.queue.remain);
            }
        }
    }
}

TEST(AlertQueue, AlertsWaitAndShowOneAtATimeInOrder) {
    std::vector<std::function<void()>> scheduled;
    std::vector<std::string> log;
    // The show function needs the queue it is being passed to, so it goes through a pointer set
    // once the queue is built. Nothing is shown before the loop below, and by then the pointer is
    // set.
    AlertQueue* self = nullptr;
    AlertQueue alerts([&](std::function<void()> b) { scheduled.push_back(std::move(b)); },
                      [&](const AlertSheet& a) {
                          log.push_back("show " + a.title);
                          // A modal dialog runs the loop: a new alert waits.
                          if (a.title == "A")
                              self->post({"C", "", {"OK"}, 0}, [&](int32_t) { log.push_back("end C"); });
                          return a.title == "B" ? kAlertSecondButtonReturn : kAlertFirstButtonReturn;
                      });
    self = &alerts;
    alerts.post({"A", "", {"OK"}, 0}, [&](int32_t code) { log.push_back("end A " + std::to_string(code)); });
    alerts.post({"B", "", {"Yes", "No"}, 1}, [&](int32_t code) { log.push_back("end B " + std::to_string(code)); });
    EXPECT_TRUE(log.empty());  // posting never waits for an answer
    EXPECT_EQ(alerts.waiting(), 2u);
    while (!scheduled.empty()) {
        auto b = std::move(scheduled.front());
        scheduled.erase(scheduled.begin());
        b();
    }
    // C is posted while A is showing but queues behind B, and A's end runs before B is shown. The
    // codes are the buttons': 1000 for the first, 1001 for B's second.
    EXPECT_EQ(log, (std::vector<std::string>{"show A", "end A 1000", "show B", "end B 1001", "show C", "end C"}));
}

// A stop clears the queue wherever it finds it: every waiting alert's end
// runs once with no answer (0), in order, none of them shown; the one
// showing ends with its own answer when it returns, and nothing is shown
// after it. An alert an end posts waits to be shown like any other.
TEST(AlertQueue, ClearEndsTheWaitingAlertsUnansweredInOrder) {
    enum class At { kBeforeShown, kWhileShowing };
    struct Case {
        const char* name;
        At at;
        bool endPosts;  // B's end posts D
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"posted, none shown yet", At::kBeforeShown, false, {"end A 0", "end B 0", "end C 0"}},
        {"A showing, B and C waiting", At::kWhileShowing, false, {"show A", "end B 0", "end C 0", "end A 1000"}},
        {"an end posts another", At::kBeforeShown, true, {"end A 0", "end B 0", "end C 0", "show D", "end D 1000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::function<void()>> scheduled;
        std::vector<std::string> log;
        AlertQueue* self = nullptr;
        AlertQueue alerts([&](std::function<void()> b) { scheduled.push_back(std::move(b)); },
                          [&](const AlertSheet& a) {
                              log.push_back("show " + a.title);
                              // The stop comes while the dialog's own loop runs.
                              if (a.title == "A") self->clear();
                              return kAlertFirstButtonReturn;
                          });
        self = &alerts;
        auto ending = [&](const std::string& title) {
            // title is captured by copy because the parameter refers to a temporary string that is
            // gone by the time the end runs.
            return [&, title](int32_t code) {
                log.push_back("end " + title + " " + std::to_string(code));
                // D is posted while clear is still ending alerts, and that same clear must not end
                // it with 0: the log has end C 0 first, then show D and end D 1000.
                if (title == "B" && c.endPosts)
                    alerts.post({"D", "", {"OK"}, 0},
                                [&](int32_t code) { log.push_back("end D " + std::to_string(code)); });
            };
        };
        for (const char* title : {"A", "B", "C"}) alerts.post({title, "", {"OK"}, 0}, ending(title));
        // In the other case the show function clears when A comes up. Here A is ended before it is
        // shown, so the clear runs once either way.
        if (c.at == At::kBeforeShown) alerts.clear();
        // Callbacks scheduled before the clear are still run, and must not show an alert it has
        // ended.
        while (!scheduled.empty()) {
            auto b = std::move(scheduled.front());
            scheduled.erase(scheduled.begin());
            b();
        }
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(alerts.waiting(), 0u);
    }
}
