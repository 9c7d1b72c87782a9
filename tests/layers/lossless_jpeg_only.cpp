// Calls only the lossless-JPEG decoder; check_link_closure.sh reads what the
// link took in.
#include <cstdint>
#include <cstdio>

#include "raw/lossless_jpeg.h"

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    std::FILE* file = std::fopen(argv[1], "rb");
    if (!file) return 1;
    std::uint16_t samples[64];
    const StatusCode status = DecodeLosslessJpegStream(file, samples, sizeof samples / sizeof samples[0]);
    std::fclose(file);
    return status == 0 ? 0 : 1;
}
