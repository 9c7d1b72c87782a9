// A JPEG decoded whole by libjpeg, for the previews the tests extract.
#pragma once

#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

struct DecodedJpeg {
    uint32_t width = 0;  // 0: libjpeg could not decode it
    uint32_t height = 0;
    int components = 0;
    std::vector<int> lumaTable;  // the first quantisation table, sorted
    std::vector<uint8_t> pixels;
};

// The sizes are filled in last and an error resets the whole result, so a non-zero width means
// that every row was read.
inline DecodedJpeg DecodeJpeg(const std::string& bytes) {
    DecodedJpeg j;
    if (bytes.size() < 4) return j;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    // libjpeg's own error_exit ends the process; throwing instead turns a bad image into an empty
    // result.
    err.error_exit = [](j_common_ptr c) { throw static_cast<int>(c->err->msg_code); };
    jpeg_create_decompress(&d);
    try {
        jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(&d, TRUE);
        if (d.quant_tbl_ptrs[0]) {
            // The table is there once the header has been read. Sorting lets two tables be
            // compared by their values alone, whatever the frequency order.
            j.lumaTable.assign(d.quant_tbl_ptrs[0]->quantval, d.quant_tbl_ptrs[0]->quantval + 64);
            std::sort(j.lumaTable.begin(), j.lumaTable.end());
        }
        jpeg_start_decompress(&d);
        const size_t stride = size_t(d.output_width) * d.output_components;
        j.pixels.resize(stride * d.output_height);
        while (d.output_scanline < d.output_height) {
            JSAMPROW r = j.pixels.data() + stride * d.output_scanline;
            // Each call advances output_scanline, which points r at the next row and ends the
            // loop.
            jpeg_read_scanlines(&d, &r, 1);
        }
        jpeg_finish_decompress(&d);
        j.width = d.output_width;
        j.height = d.output_height;
        j.components = d.output_components;
    } catch (int) {
        j = DecodedJpeg();
    }
    // Reached after success and after a caught error alike, so libjpeg's memory is released on
    // both paths.
    jpeg_destroy_decompress(&d);
    return j;
}
