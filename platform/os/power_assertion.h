// The no-idle-sleep assertion a job holds while it runs: logind's "idle:sleep"
// inhibitor, taken over the system bus. Where there is no system bus, or
// logind refuses, creating it fails and the job runs as usual.
#pragma once

#include <cstdint>

using PowerAssertionId = uint32_t;

inline constexpr char kPowerAssertionNoIdleSleep[] = "NoIdleSleepAssertion";
inline constexpr int kPowerAssertionLevelOn = 255;

// Creates the assertion of that kind at that level (only the no-idle-sleep
// kind at level 255 exists); on success stores its identifier and returns
// true. The name is the reason logind shows.
bool PowerAssertionCreateWithName(const char* kind, int level, const char* name, PowerAssertionId* id);

// Releases an assertion made above; unknown identifiers are ignored.
void PowerAssertionRelease(PowerAssertionId id);
