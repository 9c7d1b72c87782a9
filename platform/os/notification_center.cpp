#include "platform/os/notification_center.h"

std::string Notification::stringValue(const std::string& key, const std::string& fallback) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return fallback;
    if (const std::string* s = std::get_if<std::string>(&it->second)) return *s;
    return fallback;
}

int64_t Notification::integerValue(const std::string& key, int64_t fallback) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return fallback;
    if (const int64_t* v = std::get_if<int64_t>(&it->second)) return *v;
    return fallback;
}

NotificationCenter& NotificationCenter::Default() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer) {
    std::lock_guard<std::mutex> lock(mLock);
    const Token token = mNextToken++;
    mEntries.push_back(Entry{token, name, std::move(observer)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> lock(mLock);
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
        if (it->token == token) {
            mEntries.erase(it);
            return;
        }
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<Observer> observers;
    {
        // Copies, so an observer may add or remove observers while it runs.
        std::lock_guard<std::mutex> lock(mLock);
        for (const Entry& e : mEntries)
            if (e.name == notification.name) observers.push_back(e.observer);
    }
    for (const Observer& o : observers) o(notification);
}
