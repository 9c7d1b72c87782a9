// What stopped a job, in words: the line a job's log gives before its error
// line, when no step said it more exactly.
#pragma once

#include <string>

#include "core/status_codes.h"

// A sentence without the line's prefix or end, for any code but 0.
std::string StatusCause(StatusCode status);
