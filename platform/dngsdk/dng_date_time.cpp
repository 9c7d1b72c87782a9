#include "platform/dngsdk/dng_date_time.h"

#include <cstdio>
#include <cstdlib>

void dng_date_time_info::SetFromLocal(const struct tm& local) {
    fYear = local.tm_year + 1900;
    fMonth = local.tm_mon + 1;
    fDay = local.tm_mday;
    fHour = local.tm_hour;
    fMinute = local.tm_min;
    fSecond = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second is not ISO text
    fZoneMinutes = int32(local.tm_gmtoff / 60);
    fHasZone = true;
    fValid = true;
}

std::string dng_date_time_info::Encode_ISO_8601() const {
    if (!fValid) return std::string();
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", int(fYear), int(fMonth), int(fDay),
                          int(fHour), int(fMinute), int(fSecond));
    if (fHasZone) {
        const int z = std::abs(int(fZoneMinutes));
        std::snprintf(text + n, sizeof text - size_t(n), "%c%02d:%02d", fZoneMinutes < 0 ? '-' : '+', z / 60, z % 60);
    }
    return text;
}

void CurrentDateTimeAndZone(dng_date_time_info& info) {
    const time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local)) {
        info = dng_date_time_info();
        return;
    }
    info.SetFromLocal(local);
}
