// Calls only the lossless-JPEG decoder; check_link_closure.sh reads what the
// link took in.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "raw/lossless_jpeg.h"

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    std::FILE* file = std::fopen(argv[1], "rb");
    if (!file) return 1;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    std::uint16_t samples[64];
    const StatusCode status =
        DecodeLosslessJpegStream(ByteView(bytes.data(), bytes.size()), samples, sizeof samples / sizeof samples[0]);
    return status == 0 ? 0 : 1;
}
