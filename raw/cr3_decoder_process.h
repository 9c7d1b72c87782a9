// LibRaw's decode of a CR3 in a process of its own. LibRaw is a decoder of
// outside input with crash and abort paths we cannot patch (a full memory
// pool throws inside its decode, a failed allocation is decoded into): in a
// process of its own, whatever it does ends that file only, never the batch.
// The process is the program `zandrith-cr3-decoder`, started fresh (spawned
// and executed, never a fork of this threaded process). It is handed the
// bytes loading already read (a memory file, so that it reads exactly what
// was checked), and hands back the samples in another, shared with it.
#pragma once

#include <cstdint>
#include <string>

#include "core/byte_view.h"
#include "core/raw_image_context.h"
#include "core/status_codes.h"

// What DecodeCr3RawData does after its check, in the decoder process: the
// samples into context.mCfa (mSensorWidth × mSensorHeight, allocated by the
// caller). A process that dies
// by a signal or ends without a result gives kStatusLibRawFailed with a
// note in mLogNotes saying how; one that cannot be started for want of
// memory kStatusOutOfMemory, otherwise kStatusLibRawFailed with a note
// naming the program and the system's reason. While context.mContinue is
// cleared, the process is stopped and kStatusCanceled returned.
StatusCode DecodeCr3InDecoderProcess(RawImageContext& context, const ByteView& file);

// The program beside the one running, or else the one this build made.
std::string Cr3DecoderPath();

// What the converter and the program say to each other. The program is
// started as `zandrith-cr3-decoder --decode WIDTH HEIGHT PARENT-PID`, finds
// the file's bytes on kInputFd, and writes the samples to kResultFd at
// kSamplesAt, then the header at its start; it exits 0 once the header is
// written.
namespace cr3_decoder {
constexpr int kInputFd = 3;
constexpr int kResultFd = 4;
constexpr uint32_t kResultMagic = 0x5a435233;  // "ZCR3"
constexpr uint64_t kSamplesAt = 4096;
struct ResultHeader {
    uint32_t magic;
    int32_t status;  // 0, kStatusOutOfMemory or kStatusLibRawFailed
    uint32_t width;
    uint32_t height;
};
// Memory, or room for it in a memory file, ran out.
bool IsMemoryError(int error);
}  // namespace cr3_decoder
