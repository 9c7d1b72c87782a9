/*
 * Turns a stream of progress states into a limited number of D-Bus signals. Callers only leave
 * their newest state under the lock and wake the sender thread, which asks the pacer whether to
 * send it, hold it or drop it. The pacer has no lock because that thread alone uses it once it has
 * started. Finishing wakes the thread, which sends a hidden state past the pacer, and then joins
 * it.
 */
#include "platform/os/launcher_entry.h"

#include <systemd/sd-bus.h>

#include <cinttypes>
#include <cstdio>

// With a 250 ms interval and a send at 0, a change at 100 is held, one at 200 replaces it, and
// that one falls due at 250. If the state at 220 equals the one sent at 0, the held one is
// dropped, as the display is already right.
std::optional<LauncherProgress> LauncherPacer::update(const LauncherProgress& state, Clock::time_point now) {
    if (state == mSent) {
        mHeld.reset();
        return std::nullopt;
    }
    // Before the first send there is no time to measure from, so the first change passes straight
    // through.
    if (mSentAt && now - *mSentAt < mInterval) {
        mHeld = state;
        return std::nullopt;
    }
    return take(state, now);
}

// The state goes out now: nothing is held any more.
LauncherProgress LauncherPacer::take(const LauncherProgress& state, Clock::time_point now) {
    mHeld.reset();
    mSent = state;
    mSentAt = now;
    return state;
}

std::optional<LauncherPacer::Clock::time_point> LauncherPacer::dueAt() const {
    if (!mHeld) return std::nullopt;
    // A state is held only after an earlier send, so mSentAt has a value whenever mHeld has.
    return *mSentAt + mInterval;
}

std::optional<LauncherProgress> LauncherPacer::due(Clock::time_point now) {
    if (!mHeld || now < *mSentAt + mInterval) return std::nullopt;
    // The copy is needed: take() resets mHeld before it reads its argument, which would otherwise
    // refer to the state just destroyed.
    return take(LauncherProgress(*mHeld), now);
}

namespace {
// Adds one {sv} pair. The variant's signature is the type character as a string, and the two
// closes end the variant first, then the entry. The first negative result skips the remaining
// steps.
int AppendEntry(sd_bus_message* m, const char* key, char type, const void* value) {
    const char contents[2] = {type, 0};
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key);
    if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// com.canonical.Unity.LauncherEntry.Update (s app_uri, a{sv} properties).
void SendUpdate(sd_bus* bus, const std::string& path, const std::string& appUri, const LauncherProgress& state) {
    sd_bus_message* m = nullptr;
    // sd-bus reads a boolean through a pointer to int, so the address of a bool would not do.
    const int visible = state.progressVisible, countVisible = state.countVisible;
    int r = sd_bus_message_new_signal(bus, &m, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update");
    if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, appUri.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0) r = AppendEntry(m, "progress", SD_BUS_TYPE_DOUBLE, &state.progress);
    if (r >= 0) r = AppendEntry(m, "progress-visible", SD_BUS_TYPE_BOOLEAN, &visible);
    if (r >= 0) r = AppendEntry(m, "count", SD_BUS_TYPE_INT64, &state.count);
    if (r >= 0) r = AppendEntry(m, "count-visible", SD_BUS_TYPE_BOOLEAN, &countVisible);
    if (r >= 0) r = sd_bus_message_close_container(m);
    // A bus gone away loses the dock's display, nothing else.
    if (r >= 0) sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    // Sending may only queue the message, and no event loop runs here to write it out later.
    sd_bus_flush(bus);
}
}  // namespace

std::string LauncherEntry::ObjectPath(const std::string& appUri) {
    // FNV-1a of the name: a path of the characters a path may hold.
    uint64_t hash = 1469598103934665603ULL;
    // Unsigned bytes keep characters above 127 from being sign-extended, and the product wraps
    // modulo 2^64.
    for (unsigned char c : appUri) hash = (hash ^ c) * 1099511628211ULL;
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, hash);
    return std::string("/com/canonical/unity/launcherentry/") + text;
}

LauncherEntry::LauncherEntry(const std::string& appUri) : mPacer(kInterval) {
    // The bus is opened and used on the sender's thread alone.
    auto bus = std::make_shared<sd_bus*>(nullptr);
    // The lambda shares the bus pointer with the thread, which fills it in later; while it is
    // null, nothing is sent. mSend is set before the thread starts, so the thread reads it without
    // the lock.
    mSend = [bus, appUri, path = ObjectPath(appUri)](const LauncherProgress& state) {
        if (*bus) SendUpdate(*bus, path, appUri, state);
    };
    mThread = std::thread([this, bus] {
        run([bus] {
            if (sd_bus_open_user(bus.get()) >= 0) return true;
            *bus = nullptr;
            return false;
        });
        // run() has sent its last state by now, so the connection can go.
        if (*bus) sd_bus_flush_close_unref(*bus);
        *bus = nullptr;
    });
}

LauncherEntry::LauncherEntry(Send send, LauncherPacer::Clock::duration interval)
    : mSend(std::move(send)), mPacer(interval) {
    mThread = std::thread([this] { run([] { return true; }); });
}

// Destroying a std::thread that is still joinable would terminate the process.
LauncherEntry::~LauncherEntry() { finish(); }

void LauncherEntry::update(const LauncherProgress& state) {
    // After the finish the thread has ended, and nothing reads it.
    std::lock_guard<std::mutex> lock(mLock);
    // Overwrites a state the thread has not picked up yet; only the newest matters.
    mLatest = state;
    mWake.notify_one();
}

void LauncherEntry::finish() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mFinishing = true;
        mWake.notify_one();
    }
    // False after an earlier finish(), so the destructor may call it again.
    if (mThread.joinable()) mThread.join();
}

void LauncherEntry::run(const std::function<bool()>& open) {
    if (!open()) {
        // No bus: the states are dropped as they come.
        std::unique_lock<std::mutex> lock(mLock);
        mWake.wait(lock, [this] { return mFinishing; });
        return;
    }
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        // Checked before any pending state, so finishing doesn't wait out the interval.
        if (mFinishing) break;
        std::optional<LauncherProgress> send;
        if (mLatest) {
            send = mPacer.update(*mLatest, LauncherPacer::Clock::now());
            mLatest.reset();
        } else {
            send = mPacer.due(LauncherPacer::Clock::now());
        }
        if (send) {
            // Unlocked while sending, so a slow bus never blocks update(). States that arrive
            // meanwhile are found on the next pass.
            lock.unlock();
            mSend(*send);
            lock.lock();
            continue;
        }
        const auto stop = [this] { return mFinishing || mLatest.has_value(); };
        // A timeout here means the held state is due; the next pass collects it through due().
        if (const auto at = mPacer.dueAt())
            mWake.wait_until(lock, *at, stop);
        else
            mWake.wait(lock, stop);
    }
    lock.unlock();
    // Whatever was shown is hidden, whether or not it was sent yet.
    mSend(LauncherProgress());
}
