#include "platform/os/power_assertion.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {
std::mutex gLock;
std::map<PowerAssertionId, int> gHeld;  // identifier -> inhibitor descriptor
PowerAssertionId gNextId = 1;

// A bus that answers slowly must not hold a job up for long.
constexpr uint64_t kCallTimeoutMicroseconds = 2000000;

int TakeInhibitor(const char* why) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return -1;
    sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", "idle:sleep", "Zandrith Quillmark", why, "block") >= 0) {
        int borrowed = -1;
        // The reply owns its descriptor; keep a copy that outlives it.
        if (sd_bus_message_read(reply, "h", &borrowed) >= 0 && borrowed >= 0) fd = fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return fd;
}
}  // namespace

bool PowerAssertionCreateWithName(const char* kind, int level, const char* name, PowerAssertionId* id) {
    if (!kind || !name || !id) return false;
    if (std::strcmp(kind, kPowerAssertionNoIdleSleep) != 0 || level != kPowerAssertionLevelOn) return false;
    const int fd = TakeInhibitor(name);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(gLock);
    PowerAssertionId assigned = gNextId++;
    if (assigned == 0) assigned = gNextId++;
    gHeld[assigned] = fd;
    *id = assigned;
    return true;
}

void PowerAssertionRelease(PowerAssertionId id) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(gLock);
        auto it = gHeld.find(id);
        if (it == gHeld.end()) return;
        fd = it->second;
        gHeld.erase(it);
    }
    close(fd);  // logind drops the inhibitor with its last descriptor
}
