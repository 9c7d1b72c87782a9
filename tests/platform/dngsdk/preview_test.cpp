// The preview classes: their directories, the data they write and the JPEG
// encoding, read back with libjpeg.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera/dng_host.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_color_math.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_render.h"
#include "platform/os/thread_budget.h"
#include "tests/support/linear_dng.h"
#include "platform/dngsdk/dng_image_preview.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "core/version.h"

namespace {

// Samples follow r*5 + c*3 + p*70 modulo 256, so row 2, column 3, plane 1 holds 10 + 9 + 70 = 89.
// The fixed formula lets a test compare stored or decoded samples with the source image, and the
// offset of 70 between planes makes swapped channels visible. The parameters take the width first,
// while dng_rect takes the height first.
std::unique_ptr<dng_simple_image> Pattern(uint32 width, uint32 height, uint32 planes) {
    auto image = std::make_unique<dng_simple_image>(dng_rect(int64(height), int64(width)), planes, ttByte,
                                                    DefaultMemoryAllocator());
    for (uint32 r = 0; r < height; ++r)
        for (uint32 c = 0; c < width; ++c)
            for (uint32 p = 0; p < planes; ++p)
                *image->Buffer().DirtyPixel_uint8(int32(r), int32(c), p) = uint8((r * 5 + c * 3 + p * 70) & 0xff);
    return image;
}

// ReadDirectory puts short and long values into numbers and the characters of an ASCII value into
// text. An entry of another type keeps its type code but leaves both empty.
struct Entry {
    uint16 type = 0;
    std::vector<uint32> numbers;
    std::string text;
};

// The entries of a directory written at offset 0 of a little-endian stream.
std::map<uint16, Entry> ReadDirectory(const dng_tiff_directory& directory) {
    dng_memory_stream stream(DefaultMemoryAllocator());
    directory.Put(stream);
    stream.Flush();
    std::map<uint16, Entry> out;
    // A directory is a 2-byte count followed by 12-byte entries. Starting the directory at offset
    // 0 also means that the offsets inside its entries can be used directly as stream positions.
    stream.SetReadPosition(0);
    const uint32 n = stream.Get_uint16();
    for (uint32 i = 0; i < n; ++i) {
        // Each round seeks anew because reading the previous entry's values may have moved the
        // position far away. Entry 3, for example, starts at 2 + 36 = 38.
        stream.SetReadPosition(2 + 12 * uint64(i));
        const uint16 tag = stream.Get_uint16();
        Entry e;
        e.type = stream.Get_uint16();
        const uint32 count = stream.Get_uint32();
        const uint32 size = TagTypeSize(e.type) * count;
        // TIFF keeps up to 4 bytes of values in the entry itself and otherwise stores an offset
        // there. Two shorts take 4 bytes and are read in place; three shorts take 6 and are read
        // at the offset.
        if (size > 4) stream.SetReadPosition(stream.Get_uint32());
        for (uint32 k = 0; k < count; ++k) {
            if (e.type == ttShort)
                e.numbers.push_back(stream.Get_uint16());
            else if (e.type == ttLong)
                e.numbers.push_back(stream.Get_uint32());
            else if (e.type == ttAscii) {
                const char ch = char(stream.Get_uint8());
                // The terminating NUL counts towards the entry's length but is dropped here, so
                // the text compares equal to a plain literal.
                if (ch) e.text += ch;
            }
        }
        out[tag] = e;
    }
    return out;
}

// Both kinds of preview get the same texts, and the parameter changes just the primary flag. The
// colour space is left at its default, which the directory test then expects to find as 2.
dng_preview_info Info(bool primary) {
    dng_preview_info info;
    info.fIsPrimary = primary;
    info.fApplicationName.Set_ASCII("Zandrith Quillmark");
    info.fApplicationVersion.Set_ASCII(ZANDRITH_VERSION);
    info.fSettingsName.Set_ASCII("Default");
    info.fDateTime.Set_ASCII("2024-03-02T10:11:12+01:00");
    return info;
}

// Header facts and pixels of a JPEG, through libjpeg.
struct Decoded {
    // Decode narrows fullResolution with &=, so it has to start out true and each call needs a
    // fresh object. The luma table stays empty when the file defines no table in slot 0.
    int width = 0, height = 0, components = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
    bool fullResolution = true;
    std::vector<uint16> lumaTable;
    std::vector<uint8> pixels;
};

// The base must stay the first member: libjpeg hands back a pointer to it, and OnJpegError casts
// that pointer to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr base;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process.
// Jumping back into Decode turns a broken stream into a false result that the test can report.
void OnJpegError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

// Returns false on a fatal libjpeg error, in which case out may already be partly filled. The
// header facts are taken before decompression starts, the pixels afterwards.
bool Decode(const uint8* data, size_t size, Decoded& out) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = OnJpegError;
    // The jump target must be set before the first libjpeg call that can fail. Since cinfo was
    // zeroed, destroying it is harmless even when the error comes before its memory manager
    // exists.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // The memory source keeps the pointer instead of copying, so data has to stay alive until
    // decoding is finished.
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    out.width = int(cinfo.image_width);
    out.height = int(cinfo.image_height);
    out.components = cinfo.num_components;
    out.space = cinfo.jpeg_color_space;
    // Factors of 1 x 1 on every component mean that no chroma was reduced. A 4:2:0 file has 2 x 2
    // for luma and would clear the flag.
    for (int i = 0; i < cinfo.num_components; ++i)
        out.fullResolution &= cinfo.comp_info[i].h_samp_factor == 1 && cinfo.comp_info[i].v_samp_factor == 1;
    // The table belongs to cinfo and goes away with it, so its 64 values are copied out here.
    if (cinfo.quant_tbl_ptrs[0])
        out.lumaTable.assign(cinfo.quant_tbl_ptrs[0]->quantval, cinfo.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
    jpeg_start_decompress(&cinfo);
    // The number of output components is settled by jpeg_start_decompress, so the buffer cannot be
    // sized earlier. A 40 x 24 colour image needs 40 * 24 * 3 = 2880 bytes.
    out.pixels.resize(size_t(out.width) * out.height * cinfo.output_components);
    // libjpeg advances output_scanline itself with each row it delivers, which both moves the row
    // pointer on and ends the loop.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + size_t(cinfo.output_scanline) * out.width * cinfo.output_components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// libjpeg's own luminance table for a quality.
std::vector<uint16> LumaTableOf(int quality) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // No image is compressed; the object just serves to build tables. The input colour space must
    // be known before jpeg_set_defaults, and the quality must come after it, because the defaults
    // install tables of their own. TRUE limits the entries to 255 as baseline JPEG requires.
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    std::vector<uint16> t(cinfo.quant_tbl_ptrs[0]->quantval, cinfo.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
    jpeg_destroy_compress(&cinfo);
    return t;
}

// A JPEG does not record a quality number, so the test recognises the quality by its quantisation
// table, which must equal the one libjpeg builds for the expected setting.
TEST(PreviewTest, JpegPreviewsCarryTheQualityOfTheirScaleAtFullResolution) {
    struct Case {
        int32 quality;
        int libjpegQuality;
    };
    // The expected quality is 50 + 4 * q with q held to 0..12: 6 gives 74 and 12 gives 98. The
    // last two cases lie outside the scale, so -3 behaves as 0 and gives 50, and 20 behaves as 12
    // and gives 98.
    const Case cases[] = {{6, 74}, {8, 82}, {10, 90}, {12, 98}, {0, 50}, {-3, 50}, {20, 98}};
    dng_host host;
    const auto image = Pattern(40, 24, 3);
    for (const Case& c : cases) {
        dng_jpeg_preview preview;
        dng_image_writer().EncodeJPEGPreview(host, *image, preview, c.quality);
        // dng_point holds the vertical value first, so the 40 x 24 image is reported as (24, 40).
        EXPECT_EQ(preview.fPreviewSize, dng_point(24, 40));
        // In TIFF terms 6 is YCbCr, which has to agree with the colour space that the JPEG header
        // declares below.
        EXPECT_EQ(preview.fPhotometricInterpretation, 6);
        EXPECT_EQ(preview.fYCbCrSubSampling, dng_point(1, 1));
        EXPECT_EQ(preview.fYCbCrPositioning, 2);
        Decoded d;
        ASSERT_TRUE(Decode(preview.fCompressedData->Buffer_uint8(), preview.fCompressedData->LogicalSize(), d));
        EXPECT_EQ(d.width, 40);
        EXPECT_EQ(d.height, 24);
        EXPECT_EQ(d.space, JCS_YCbCr);
        EXPECT_TRUE(d.fullResolution);
        EXPECT_EQ(d.lumaTable, LumaTableOf(c.libjpegQuality)) << "quality " << c.quality;
    }
}

TEST(PreviewTest, OnePlaneJpegPreviewsAreGray) {
    dng_host host;
    const auto image = Pattern(16, 16, 1);
    dng_jpeg_preview preview;
    dng_image_writer().EncodeJPEGPreview(host, *image, preview, 12);
    // 1 is TIFF's code for grey with black at zero.
    EXPECT_EQ(preview.fPhotometricInterpretation, 1);
    Decoded d;
    ASSERT_TRUE(Decode(preview.fCompressedData->Buffer_uint8(), preview.fCompressedData->LogicalSize(), d));
    EXPECT_EQ(d.components, 1);
    // With one plane and 16 columns, index i is row i / 16 and column i % 16. The pattern peaks at
    // 15 * 5 + 15 * 3 = 120 here, so it never wraps and is a smooth ramp, which JPEG at the top
    // quality keeps within 3 codes.
    for (size_t i = 0; i < d.pixels.size(); ++i)
        EXPECT_NEAR(d.pixels[i], image->Buffer().ConstPixel_uint8(int32(i / 16), int32(i % 16))[0], 3);
}

// The order matters: AddTagSet enters the tags before any stream position is known, WriteData then
// receives those tags together with the stream, and the directories are serialised last, when the
// data offsets are final.
TEST(PreviewTest, PreviewDirectoriesAndData) {
    dng_host host;
    dng_image_writer writer;
    for (bool primary : {true, false}) {
        dng_image_preview small;
        small.fInfo = Info(primary);
        auto smallImage = Pattern(10, 6, 3);
        // The pointer is taken before the image is moved into the preview. The move hands over
        // ownership but leaves the pixels where they are, so it can still be compared with the
        // written data.
        const void* smallPixels = smallImage->Buffer().fData;
        small.fImage = std::move(smallImage);
        dng_jpeg_preview jpeg;
        jpeg.fInfo = Info(primary);
        writer.EncodeJPEGPreview(host, *Pattern(30, 20, 3), jpeg, 8);

        dng_tiff_directory smallDir, jpegDir;
        auto smallTags = small.AddTagSet(smallDir);
        auto jpegTags = jpeg.AddTagSet(jpegDir);
        dng_memory_stream data(DefaultMemoryAllocator());
        // Starting at 100 makes the strip offset a value that an unset or zero offset could not
        // match by accident.
        data.SetWritePosition(100);
        small.WriteData(host, writer, *smallTags, data);
        // The JPEG's position is read from the stream rather than assumed to be 100 + 180, so the
        // test does not depend on whether anything is added after the first strip.
        const uint64 jpegAt = data.Position();
        jpeg.WriteData(host, writer, *jpegTags, data);
        data.Flush();

        const auto s = ReadDirectory(smallDir);
        const auto j = ReadDirectory(jpegDir);
        // Bit 0 marks a reduced-resolution image; the additional bit 16 sets a preview that is not
        // the primary one apart.
        const uint32 subFile = primary ? 1u : 0x10001u;
        struct Expect {
            const std::map<uint16, Entry>* dir;
            uint16 tag;
            std::vector<uint32> numbers;
        };
        // The uncompressed preview is one strip: 6 rows per strip for a height of 6, and 10 * 6 *
        // 3 = 180 bytes at offset 100. The JPEG preview is expected to carry compression 7, its
        // full-resolution sampling of 1 x 1 and the size of its encoded data. Tags beyond those
        // listed are not looked at.
        const Expect numbers[] = {
            {&s, 254, {subFile}},
            {&s, 256, {10}},
            {&s, 257, {6}},
            {&s, 258, {8, 8, 8}},
            {&s, 259, {1}},
            {&s, 262, {2}},
            {&s, 277, {3}},
            {&s, 278, {6}},
            {&s, 273, {100}},
            {&s, 279, {180}},
            {&s, 50970, {2}},
            {&j, 254, {subFile}},
            {&j, 256, {30}},
            {&j, 257, {20}},
            {&j, 259, {7}},
            {&j, 262, {6}},
            {&j, 530, {1, 1}},
            {&j, 531, {2}},
            {&j, 273, {uint32(jpegAt)}},
            {&j, 279, {jpeg.fCompressedData->LogicalSize()}},
            {&j, 50970, {2}},
        };
        for (const Expect& e : numbers) {
            // Presence is asserted first because at() would throw on an absent tag and hide which
            // one it was.
            ASSERT_TRUE(e.dir->count(e.tag)) << e.tag;
            EXPECT_EQ(e.dir->at(e.tag).numbers, e.numbers) << "tag " << e.tag;
        }
        for (const auto* dir : {&s, &j}) {
            EXPECT_EQ(dir->at(50966).text, "Zandrith Quillmark");
            EXPECT_EQ(dir->at(50967).text, ZANDRITH_VERSION);
            EXPECT_EQ(dir->at(50968).text, "Default");
            EXPECT_EQ(dir->at(50971).text, "2024-03-02T10:11:12+01:00");
        }

        // The strip is compared with the first 180 bytes of the image buffer, which works because
        // the rows lie there without gaps and with interleaved planes, in the order the strip
        // stores them.
        std::vector<uint8> stored(180);
        data.SetReadPosition(100);
        data.Get(stored.data(), 180);
        EXPECT_EQ(0, std::memcmp(stored.data(), smallPixels, 180));
        std::vector<uint8> encoded(jpeg.fCompressedData->LogicalSize());
        data.SetReadPosition(jpegAt);
        data.Get(encoded.data(), uint32(encoded.size()));
        EXPECT_EQ(0, std::memcmp(encoded.data(), jpeg.fCompressedData->Buffer(), encoded.size()));
    }
}

// An interleaved 8-bit RGB image reduced by area averaging to outW × outH, as
// Rec. 709 luminance of the encoded values.
std::vector<double> ReducedLuma(const uint8* rgb, uint32 width, uint32 height, uint32 outW, uint32 outH) {
    // The factors are source pixels per output pixel and need not be whole. Reducing 683 rows to
    // 341 gives a factor of about 2.003, so an output row covers parts of up to four source rows.
    const double sx = double(width) / outW, sy = double(height) / outH;
    std::vector<double> out(size_t(outW) * outH);
    for (uint32 oy = 0; oy < outH; ++oy)
        for (uint32 ox = 0; ox < outW; ++ox) {
            const double x0 = ox * sx, x1 = x0 + sx, y0 = oy * sy, y1 = y0 + sy;
            double sum = 0, area = 0;
            // The range runs from the row containing y0 up to the last row touched before y1. The
            // cap at the height guards against a y1 that rounding has pushed slightly past the
            // image.
            for (uint32 y = uint32(y0); y < std::min(double(height), std::ceil(y1)); ++y) {
                // The weight is the length of the row inside the box. For a box from 2.003 to
                // 4.006, row 2 counts 0.997, row 3 counts 1 and row 4 counts 0.006. Multiplied by
                // the same measure across columns, it gives the covered area.
                const double wy = std::min(y1, y + 1.0) - std::max(y0, double(y));
                for (uint32 x = uint32(x0); x < std::min(double(width), std::ceil(x1)); ++x) {
                    const double w = wy * (std::min(x1, x + 1.0) - std::max(x0, double(x)));
                    const uint8* px = rgb + (size_t(y) * width + x) * 3;
                    sum += w * (0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2]);
                    area += w;
                }
            }
            // Dividing by the area actually summed, rather than by sx * sy, keeps edge pixels at
            // the right level when the cap has shortened their box.
            out[size_t(oy) * outW + ox] = sum / area;
        }
    return out;
}

// The JPEG preview of a linear negative against LibRaw's render of the same
// values stored as a DNG (camera white balance, sRGB with its curve, no
// auto-brightening, brightness 2^BaselineExposure), both reduced to 512.
TEST(PreviewTest, JpegPreviewAgreesWithLibRawsRenderOfTheSameData) {
    constexpr uint32 kW = 1536, kH = 1024, kBlack = 1024, kWhite = 16383;
    const double cm[9] = {0.7034, -0.0804, -0.1014, -0.4420, 1.2564, 0.2058, -0.0851, 0.1994, 0.5758};
    const double neutral[3] = {0.48, 1.0, 0.66};
    // Smooth light with coloured regions and fine texture, below clipping
    // after white balance and exposure.
    std::vector<uint16> pixels(size_t(kW) * kH * 3);
    for (uint32 y = 0; y < kH; ++y)
        for (uint32 x = 0; x < kW; ++x) {
            // The light stays between 0.01 and 0.45. With a tint of at most 1.3 and an exposure
            // gain of 2^0.25, about 1.19, the balanced value peaks near 0.70, so neither renderer
            // has highlights to treat in its own way.
            const double light = 0.03 + 0.4 * (0.5 + 0.5 * std::sin(x * 0.004) * std::cos(y * 0.006)) +
                                 0.02 * std::sin((x + 2 * y) * 0.3);
            for (uint32 p = 0; p < 3; ++p) {
                // Each plane has its own frequencies and phase, so the tint moves between 0.7 and
                // 1.3 independently per channel and produces colour.
                const double tint = 1.0 + 0.3 * std::sin(x * 0.003 * (p + 1) + y * 0.005 * (3 - p) + p);
                // Multiplying by the neutral makes a pixel without tint equal to the camera's
                // grey, which white balance turns back into equal channels.
                const double v = neutral[p] * light * tint;
                pixels[(size_t(y) * kW + x) * 3 + p] = uint16(std::lround(kBlack + v * (kWhite - kBlack)));
            }
        }

    // The override is lifted with 0 directly after the render, before the first ASSERT that could
    // leave the test early and carry it into later ones.
    SetThreadBudgetOverrideForTesting(4);
    kv_dng_host host;
    auto negative = host.Make_dng_negative();
    negative->Initialize();
    auto image = std::make_unique<dng_simple_image>(dng_rect(int64(kH), int64(kW)), 3, ttShort, host.Allocator());
    for (uint32 y = 0; y < kH; ++y)
        for (uint32 x = 0; x < kW; ++x)
            for (uint32 p = 0; p < 3; ++p)
                *image->Buffer().DirtyPixel_uint16(int32(y), int32(x), p) = pixels[(size_t(y) * kW + x) * 3 + p];
    negative->SetStage1Image(std::move(image));
    negative->SetColorChannels(3);
    negative->SetBlackLevel(kBlack);
    negative->SetWhiteLevel(kWhite);
    negative->SetDefaultCropSize(dng_urational(kW, 1), dng_urational(kH, 1));
    negative->SetCameraNeutral(MakeVector3(neutral[0], neutral[1], neutral[2]));
    // The same quarter stop is given three times in this test: here as 25/100, as 0.25 in the
    // facts of the file, and as the brightness 2^0.25 for LibRaw. They have to change together.
    negative->SetBaselineExposure(dng_srational(25, 100));
    const dng_matrix_3by3 matrix(cm[0], cm[1], cm[2], cm[3], cm[4], cm[5], cm[6], cm[7], cm[8]);
    auto profile = std::make_unique<dng_camera_profile>();
    profile->SetName("Test profile");
    // 17 and 21 are the EXIF codes for standard light A and D65. Both get the same matrices, so
    // interpolating between the illuminants cannot alter the result.
    profile->SetCalibrationIlluminant1(17);
    profile->SetCalibrationIlluminant2(21);
    profile->SetColorMatrix1(matrix);
    profile->SetColorMatrix2(matrix);
    const dng_matrix forward = ForwardMatrixFromColorMatrix(matrix, D65_xy());
    profile->SetForwardMatrix1(forward);
    profile->SetForwardMatrix2(forward);
    negative->AddProfile(std::move(profile));
    // Stage 3 is built from stage 2, and the renderer needs both stages, so this order is fixed.
    negative->BuildStage2Image(host);
    negative->BuildStage3Image(host, -1);
    dng_render render(host, *negative);
    render.SetFinalSpace(dng_space_sRGB::Get());
    render.SetFinalPixelType(ttByte);
    // The bound reduces 1536 x 1024 to 1024 x 683, which brings the renderer's own resampling into
    // the comparison.
    render.SetMaximumSize(1024);
    const auto rendered = render.Render();
    SetThreadBudgetOverrideForTesting(0);
    dng_jpeg_preview preview;
    // The preview goes through the JPEG encoder and back, so the measured difference includes the
    // compression loss at this quality.
    dng_image_writer().EncodeJPEGPreview(host, *rendered, preview, 8);
    Decoded ours;
    ASSERT_TRUE(Decode(preview.fCompressedData->Buffer_uint8(), preview.fCompressedData->LogicalSize(), ours));
    ASSERT_EQ(ours.width, 1024);
    ASSERT_EQ(ours.components, 3);

    // The file is made from the same samples, levels, matrix, neutral and exposure as the
    // negative, so the remaining differences come from the two renderers.
    LinearDngFacts facts;
    facts.width = kW;
    facts.height = kH;
    facts.pixels = pixels.data();
    facts.black = kBlack;
    facts.white = kWhite;
    std::copy(cm, cm + 9, facts.colorMatrix);
    std::copy(neutral, neutral + 3, facts.neutral);
    facts.baselineExposure = 0.25;
    std::vector<uint8_t> file = LinearDngFile(facts);
    auto raw = std::make_unique<LibRaw>();
    // LibRaw reads from the caller's buffer without copying it, so the file vector must outlive
    // the unpacking.
    ASSERT_EQ(raw->open_buffer(file.data(), file.size()), LIBRAW_SUCCESS);
    ASSERT_EQ(raw->unpack(), LIBRAW_SUCCESS);
    libraw_output_params_t& p = raw->imgdata.params;
    p.use_camera_wb = 1;
    p.output_color = 1;
    // A power of 1/2.4 with a toe slope of 12.92 is the sRGB curve. LibRaw's default is the BT.709
    // curve, which would shift the midtones of the comparison.
    p.gamm[0] = 1.0 / 2.4;
    p.gamm[1] = 12.92;
    // Automatic brightening scales by the image's histogram and would override the fixed gain set
    // on the next line.
    p.no_auto_bright = 1;
    p.bright = float(std::exp2(0.25));
    p.output_bps = 8;
    ASSERT_EQ(raw->dcraw_process(), LIBRAW_SUCCESS);
    int rc = 0;
    // LibRaw allocates this image and it must be returned through dcraw_clear_mem, which happens
    // once the luminance has been taken from it.
    libraw_processed_image_t* theirs = raw->dcraw_make_mem_image(&rc);
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(theirs->width, kW);
    ASSERT_EQ(theirs->height, kH);
    ASSERT_EQ(theirs->colors, 3);

    // Both to a longest side of 512 (the preview's rounded height differs by a fraction).
    const uint32 outW = 512, outH = uint32(std::lround(512.0 * kH / kW));
    // Each image is reduced with its own ratio: 683 rows at about 2.003 per output row here, 1024
    // rows at about 3.003 for LibRaw's. Both results therefore have 512 x 341 values that can be
    // compared by index.
    const std::vector<double> a = ReducedLuma(ours.pixels.data(), 1024, uint32(ours.height), outW, outH);
    const std::vector<double> b = ReducedLuma(theirs->data, kW, kH, outW, outH);
    LibRaw::dcraw_clear_mem(theirs);
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
    // This is the peak signal-to-noise ratio for a peak of 255. The limit of 30 dB corresponds to
    // a root mean square error of about 8 codes; identical images give infinity, which passes too.
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (squares / double(a.size())));
    RecordProperty("psnr", std::to_string(psnr));
    std::printf("luminance PSNR against LibRaw: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 30.0);
}

}  // namespace
