// A CR2 (or any TIFF-structured) file through the whole loader. The first
// byte's low bit asks for the metadata (the TIFF file's XMP builder).
#include "tests/fuzz/fuzz_support.h"

int FuzzCr2(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool metadata = data[0] & 1;
    MemoryFile file(data + 1, size - 1);
    if (!file.Ok()) return 0;
    RawImageContext context;
    const StatusCode result = FuzzLoad(file.Path(), context, metadata);
    FUZZ_CHECK(IsLoaderCode(result));
    FUZZ_CHECK(context.mFile == nullptr);
    FUZZ_CHECK(LensModelsFinite(context));
    return 0;
}
