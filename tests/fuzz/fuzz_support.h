// What the fuzz targets share: a failed invariant that aborts like a crash,
// inputs as in-memory files, the loader's call and its invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

[[noreturn]] void FuzzInvariantFailed(const char* what, const char* file, int line);

// A broken invariant is a finding: the run stops as it would on a crash.
#define FUZZ_CHECK(condition) ((condition) ? void(0) : FuzzInvariantFailed(#condition, __FILE__, __LINE__))

// The bytes as a file in memory (no file system), reachable by Path() for as
// long as the object lives.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    bool Ok() const { return mFd >= 0; }
    const std::string& Path() const { return mPath; }

private:
    int mFd = -1;
    std::string mPath;
};

// LoadRawImage with the product's default options, metadata on or off.
StatusCode FuzzLoad(const std::string& path, RawImageContext& context, bool metadata);

// A code LoadRawImage may end with (0 included).
bool IsLoaderCode(StatusCode code);

// Every coefficient of the installed lens models is finite.
bool LensModelsFinite(const RawImageContext& context);

// The white-balance triples are finite and positive.
bool WhiteBalanceUsable(const RawImageContext& context);

// The fuzz targets; each returns 0 and aborts on a failed invariant.
int FuzzCr2(const uint8_t* data, size_t size);
int FuzzMakernote(const uint8_t* data, size_t size);
int FuzzLjpeg(const uint8_t* data, size_t size);
int FuzzCr3(const uint8_t* data, size_t size);
int FuzzXmpPacket(const uint8_t* data, size_t size);
int FuzzXmpTiff(const uint8_t* data, size_t size);
int FuzzDcp(const uint8_t* data, size_t size);
int FuzzSettings(const uint8_t* data, size_t size);

// What every target needs started once per process (the XMP toolkit).
void FuzzInitialise();
