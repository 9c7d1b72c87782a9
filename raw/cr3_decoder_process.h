// LibRaw's decode of a CR3 in a process of its own. LibRaw is a decoder of
// outside input with crash and abort paths we cannot patch (a full memory
// pool throws inside its decode, a failed allocation is decoded into): in a
// process of its own, whatever it does ends that file only, never the batch.
// The process is the program `zandrith-cr3-decoder`, started fresh (spawned
// and executed, never a fork of this threaded process). It is handed the
// bytes loading already read (a memory file, so that it reads exactly what
// was checked), and hands back the samples in another, shared with it.
#pragma once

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

// The decoder program's own side: the arguments it is started with, the
// bytes on descriptor 3 and the result on descriptor 4. Returns its exit
// status.
int Cr3DecoderMain(int argc, char** argv);
