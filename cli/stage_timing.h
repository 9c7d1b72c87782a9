// `--timing`: the wall time of every stage a job runs, taken around the
// engine seam's entries and kept in the job's own record, whose result line
// carries them to the display.
#pragma once

#include "app/engine_seam.h"

// Copies of `inner`'s entries, each adding its call's time to the record of
// the job it runs for (RawImageContext::mStageTimes).
EngineSeam TimedEngine(const EngineSeam& inner);
