// LibRaw's decode of a CR3 in a process of its own. LibRaw is a decoder of
// outside input with crash and abort paths we cannot patch (a full memory
// pool throws inside its decode, a failed allocation is decoded into): in a
// process of its own, whatever it does ends that file only, never the batch.
// The process is the program `zandrith-cr3-decoder`, started fresh (spawned
// and executed, never a fork of this threaded process). It is handed the
// bytes loading already read (a memory file, so that it reads exactly what
// was checked; of the file's size, zeros where loading read nothing), and
// hands back the samples through a pipe, or, where the system lets this
// process read the decoder's memory, straight from there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/byte_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"

// LibRaw's decode of the file's bytes into context.mCfa (mSensorWidth ×
// mSensorHeight, allocated by the caller), started when made so that it
// runs while the caller checks the same bytes. Finish waits for it and
// believes only a whole answer: the header as asked, every sample, nothing
// past them, and a clean exit (for samples read out of its memory, a
// process still running once they were read, which is then ended).
// Anything else gives kStatusLibRawFailed with a note in mLogNotes saying
// what came back or how the process ended; so does a process that outlives
// its time limit (30 s and more for larger images), which is killed with
// whatever it started, a read of its memory the system holds included. What the process writes to its standard error
// becomes a note too. A process that could not start gives
// kStatusOutOfMemory where memory ran out, otherwise kStatusLibRawFailed
// with a note naming what failed and why. While
// context.mContinue is cleared, or where the process ended as the run was
// being stopped, the process is stopped and kStatusCanceled returned. A run
// not finished is stopped when destroyed.
class Cr3DecoderRun {
public:
    // On up to `threads` threads (cr3_decoder::kMostThreads at most).
    Cr3DecoderRun(RawImageContext& context, const ByteView& file, int threads = 1);
    ~Cr3DecoderRun();
    Cr3DecoderRun(const Cr3DecoderRun&) = delete;
    Cr3DecoderRun& operator=(const Cr3DecoderRun&) = delete;
    Cr3DecoderRun(Cr3DecoderRun&&) = delete;
    Cr3DecoderRun& operator=(Cr3DecoderRun&&) = delete;

    // kLater: a process whose samples were fetched is ended (with what it
    // started) but its reaping, the wait while the system frees its memory,
    // is left to the destructor, for ReapCr3DecoderBeside.
    enum class Reaping { kNow, kLater };
    StatusCode Finish(Reaping reaping = Reaping::kNow);

private:
    void Fail(const char* what, int error);
    void Stop();

    RawImageContext& mContext;
    int mPipe = -1;    // the reading end of the samples' pipe
    int mErrors = -1;  // the reading end of its standard error
    int mPidfd = -1;   // readable once it has ended
    pid_t mPid = -1;   // also its process group's
    std::chrono::steady_clock::time_point mStarted;
    int mStartError = 0;
    std::string mStartWhat;
};

// A run whose Finish has returned, destroyed (its decoder reaped) on a
// thread of its own, or here where none starts; WaitForCr3DecodersReaped
// returns once every run handed over so is gone, so that a job leaves no
// process behind.
void ReapCr3DecoderBeside(std::unique_ptr<Cr3DecoderRun> run);
void WaitForCr3DecodersReaped();

// What the converter and the program say to each other. The program is
// started as `zandrith-cr3-decoder --decode WIDTH HEIGHT PARENT-PID`, finds
// the file's bytes on kInputFd, and writes to the pipe on kResultFd the
// header, then, when its status is 0, the WIDTH × HEIGHT samples. The
// header gives their address in its memory too (0: none), which the
// converter may read them from while the program waits on the full pipe,
// then ending it.
// kThreadsVariable in its environment names the threads it may decode on
// (1 without it).
namespace cr3_decoder {
constexpr int kInputFd = 3;
constexpr int kResultFd = 4;
constexpr const char* kThreadsVariable = "ZANDRITH_CR3_DECODER_THREADS";
// A CR3's Bayer data is four planes, decoded one to a thread.
constexpr int kMostThreads = 4;
constexpr uint32_t kResultMagic = 0x5a435233;  // "ZCR3"
struct ResultHeader {
    uint32_t magic;
    int32_t status;  // 0, kStatusOutOfMemory or kStatusLibRawFailed
    uint32_t width;
    uint32_t height;
    uint64_t address;  // of the samples in the program's memory, or 0
};
// Memory, or room for it in a memory file, ran out.
bool IsMemoryError(int error);
// How long a decode of a width × height image may take.
int64_t TimeLimitMilliseconds(uint32_t width, uint32_t height);
// All of data to fd, however few bytes a write takes; false with errno.
bool WriteAll(int fd, const void* data, uint64_t size);
}  // namespace cr3_decoder

// Test seams; the product never calls them. The program started in place of
// the decoder (null: the decoder), and the time limit of every decode in
// milliseconds (0: the limit by the image's size).
void UseCr3DecoderProgramForTesting(const char* path);
void LimitCr3DecoderTimeForTesting(int64_t milliseconds);
// Called (null: nothing) at each step a run takes: "answer-pipe" once the
// answer's pipe is made (pid -1), "look" before each look at whether the
// decoder (pid) has ended, "fetch" before its samples are read out of its
// memory; a test ends it, reaps it or frees a descriptor
// there, as another thread might.
void WatchCr3DecoderStepsForTesting(void (*step)(const char* what, pid_t pid));
// Called (null: nothing) on a reaping thread of ReapCr3DecoderBeside before
// it reaps: a test holds it there.
void HoldCr3DecoderReapingForTesting(void (*hold)());
