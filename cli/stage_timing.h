// `--timing`: the wall time of every stage a job runs, taken around the
// engine seam's entries and printed after the job's result line.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine_seam.h"

class StageTimingLog {
public:
    // Copies of `inner`'s entries, each timed; this log must outlive the
    // result.
    EngineSeam Wrap(const EngineSeam& inner);

    // For a result line "[Tn] NAME: ...", the lines "[Tn] NAME: time of STAGE:
    // S.SSS s" of the job it ends, in the order the stages ran; the job's
    // record is then dropped. Nothing for a line of no timed job.
    std::vector<std::string> TakeLines(const std::string& resultLine);

private:
    struct Record {
        std::string input;  // file name and extension
        std::vector<std::pair<const char*, double>> stages;
    };
    void begin(const std::string& input);
    void add(const char* stage, double seconds);

    std::mutex mLock;
    // A worker's jobs, oldest first: it may be several jobs ahead of the lines
    // shown so far.
    std::map<std::thread::id, std::deque<Record>> mRecords;
};
