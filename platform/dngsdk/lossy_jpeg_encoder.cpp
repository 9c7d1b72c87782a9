#include "platform/dngsdk/lossy_jpeg_encoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

void OnMessage(j_common_ptr) {}  // warnings stay quiet

// Everything that a longjmp may skip lives here, outside the function that
// calls setjmp.
struct Compressor {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool created = false;

    Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() {
        if (created) jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

// Returns false when libjpeg reported an error.
bool Run(Compressor& c, const uint8* samples, uint32 width, uint32 height, uint32 components, int64 rowStep,
         int32 quality) {
    c.cinfo.err = jpeg_std_error(&c.err.base);
    c.err.base.error_exit = OnError;
    c.err.base.output_message = OnMessage;
    if (setjmp(c.err.jump)) return false;
    jpeg_create_compress(&c.cinfo);
    c.created = true;
    jpeg_mem_dest(&c.cinfo, &c.buffer, &c.size);
    c.cinfo.image_width = width;
    c.cinfo.image_height = height;
    c.cinfo.input_components = int(components);
    c.cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c.cinfo);
    jpeg_set_quality(&c.cinfo, quality, TRUE);
    for (int i = 0; i < c.cinfo.num_components; ++i) {
        c.cinfo.comp_info[i].h_samp_factor = 1;
        c.cinfo.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c.cinfo, TRUE);
    while (c.cinfo.next_scanline < c.cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples + int64(c.cinfo.next_scanline) * rowStep);
        jpeg_write_scanlines(&c.cinfo, &row, 1);
    }
    jpeg_finish_compress(&c.cinfo);
    return true;
}

}  // namespace

void EncodeLossyJPEG(const uint8* samples, uint32 width, uint32 height, uint32 components, int64 rowStep, int32 quality,
                     std::vector<uint8>& out) {
    if ((components != 1 && components != 3) || width == 0 || height == 0 || width > 65500 || height > 65500)
        ThrowDngError(kDngErrorGeneral, "Bad lossy JPEG tile");
    Compressor c;
    if (!Run(c, samples, width, height, components, rowStep, quality < 1 ? 1 : (quality > 100 ? 100 : quality)))
        ThrowDngError(kDngErrorGeneral, "JPEG encoding failed");
    out.assign(c.buffer, c.buffer + c.size);
}
