/*
 * Collects warnings in a thread-local list, which needs no lock; taking them empties it.
 */
#include "core/job_warnings.h"

#include <utility>

namespace {
thread_local std::vector<std::string> tWarnings;
}

void AddJobWarning(std::string text) { tWarnings.push_back(std::move(text)); }

std::vector<std::string> TakeJobWarnings() { return std::exchange(tWarnings, {}); }
