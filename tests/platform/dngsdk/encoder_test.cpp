// The writer's encoders, read back: lossless JPEG bit for bit through the
// tests' own decoder, lossy JPEG through libjpeg, Deflate through zlib.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <vector>

#include "ljpeg_test_decoder.h"
#include "platform/dngsdk/deflate_encoder.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/lossless_jpeg_encoder.h"
#include "platform/dngsdk/lossy_jpeg_encoder.h"

namespace {

TEST(LosslessJpegEncoder, RoundTripsBitForBit) {
    // The fixed seed makes the noise the same on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    // A 1 × 1 image has no neighbour to predict from; the other sizes mix odd and even widths with
    // wide and tall shapes.
    const uint32 sizes[][2] = {{1, 1}, {17, 5}, {64, 64}, {33, 100}};
    for (uint32 bits : {2u, 8u, 10u, 12u, 14u, 16u}) {
        for (uint32 components : {1u, 3u}) {
            for (auto [w, h] : sizes) {
                for (int pattern = 0; pattern < 4; ++pattern) {
                    SCOPED_TRACE(testing::Message() << bits << " bits, " << components << " components, " << w << "x"
                                                    << h << ", pattern " << pattern);
                    const uint32 maxValue = (1u << bits) - 1;
                    const int64 rowStep = int64(w) * components + 3;  // rows with a gap after them
                    // The gap is filled with a marker value. An encoder that stepped by the row's
                    // width instead of rowStep would pick up 0xDEAD and shift the later rows,
                    // which the comparison would show.
                    std::vector<uint16> in(size_t(rowStep) * h, 0xDEAD);
                    for (uint32 y = 0; y < h; ++y)
                        for (uint32 i = 0; i < w * components; ++i) {
                            // The patterns stress different differences. The extremes swing
                            // between 0 and maxValue from sample to sample, while the last pattern
                            // divides i by components so that all components of a pixel jump
                            // together: at 16 bits from 0 to 32768 and back.
                            uint32 v;
                            if (pattern == 0)
                                v = rng() & maxValue;  // noise
                            else if (pattern == 1)
                                v = ((y + i) & 1) ? maxValue : 0;  // extremes
                            else if (pattern == 2)
                                v = (y * 37 + i * 11) % (maxValue + 1);  // ramps
                            else
                                v = ((y + i / components) & 1) << (bits - 1);  // half-range jumps
                            in[size_t(y) * rowStep + i] = uint16(v);
                        }
                    std::vector<uint8> out;
                    EncodeLosslessJPEG(in.data(), w, h, components, rowStep, bits, out);
                    const DecodedLosslessJPEG d = DecodeLosslessJPEG(out);
                    ASSERT_EQ(d.width, w);
                    ASSERT_EQ(d.height, h);
                    ASSERT_EQ(d.components, components);
                    ASSERT_EQ(d.precision, bits);
                    // At 16 bits half-range jumps are differences of 32768.
                    if (bits == 16 && pattern == 3 && w * h > 1) {
                        // Such differences fall into category 16, the largest one. In a 17 × 5
                        // image more than 42 of them must occur, which proves that the case is
                        // really reached. A single pixel has no neighbour to jump from and is left
                        // out.
                        EXPECT_GT(d.category16, uint64(w * h / 2));
                    }
                    // The decoder returns packed rows, so its index steps by w * components and
                    // the input's by rowStep.
                    for (uint32 y = 0; y < h; ++y)
                        for (uint32 i = 0; i < w * components; ++i)
                            ASSERT_EQ(d.samples[size_t(y) * w * components + i], in[size_t(y) * rowStep + i]);
                }
            }
        }
    }
}

// Ten bits hold at most 1023, so 1024, 4000 and 65535 must all read back as 1023, and values
// within the range must stay as they are.
TEST(LosslessJpegEncoder, ClampsSamplesAboveThePrecision) {
    const uint16 in[6] = {1023, 1024, 4000, 0, 65535, 512};
    std::vector<uint8> out;
    EncodeLosslessJPEG(in, 6, 1, 1, 6, 10, out);
    const DecodedLosslessJPEG d = DecodeLosslessJPEG(out);
    EXPECT_EQ(d.samples, std::vector<uint16_t>({1023, 1023, 1023, 0, 1023, 512}));
    // The same call with 8-bit input: one row of two pixels with two components each. At full
    // precision nothing is clamped.
    const uint8 bytes[4] = {0, 255, 17, 128};
    EncodeLosslessJPEG(bytes, 2, 1, 2, 4, 8, out);
    EXPECT_EQ(DecodeLosslessJPEG(out).samples, std::vector<uint16_t>({0, 255, 17, 128}));
    // Five components and 17 bits lie just outside what the encoder accepts; both must throw.
    EXPECT_THROW(EncodeLosslessJPEG(in, 1, 1, 5, 5, 16, out), dng_exception);
    EXPECT_THROW(EncodeLosslessJPEG(in, 1, 1, 1, 1, 17, out), dng_exception);
}

// Every component count and both sample sizes, rows long enough for whole
// vectors and a tail, samples above the precision (read back clamped). One
// output buffer serves every tile, and each tile encodes to the same bytes
// again after the others.
TEST(LosslessJpegEncoder, RoundTripsEveryLayoutAndRepeatsItsBytes) {
    struct Case {
        uint32 bytes, bits, components, width, height;
    };
    // Each sample size appears with one to four components. Rows with fewer bits than the sample
    // type holds, such as {2, 12, ...}, also exercise the clamping.
    const Case cases[] = {{1, 8, 1, 37, 3},  {1, 5, 2, 19, 4},  {1, 7, 3, 11, 5},  {1, 8, 4, 9, 2},
                          {2, 16, 1, 41, 3}, {2, 12, 2, 23, 4}, {2, 16, 3, 17, 6}, {2, 14, 4, 13, 3},
                          {2, 2, 3, 29, 2},  {2, 16, 2, 300, 2}};
    std::mt19937 rng(11);
    // Keeps the input and the first encoding of a tile for the second pass at the end.
    struct Tile {
        Case c;
        std::vector<uint16> values;
        std::vector<uint8> bytes;
    };
    std::vector<Tile> tiles;
    std::vector<uint8> out;
    auto encode = [&](const Tile& t) {
        // This step must match the one used to lay out the values below: the samples of a row plus
        // a gap of 5.
        const int64 rowStep = int64(t.c.width) * t.c.components + 5;
        if (t.c.bytes == 1) {
            // Narrowing loses nothing, because values for one-byte cases are drawn from 0 to 255.
            const std::vector<uint8> narrow(t.values.begin(), t.values.end());
            EncodeLosslessJPEG(narrow.data(), t.c.width, t.c.height, t.c.components, rowStep, t.c.bits, out);
        } else {
            EncodeLosslessJPEG(t.values.data(), t.c.width, t.c.height, t.c.components, rowStep, t.c.bits, out);
        }
    };
    for (const Case& c : cases) {
        for (int pattern = 0; pattern < 2; ++pattern) {
            SCOPED_TRACE(testing::Message()
                         << c.bytes << " bytes, " << c.bits << " bits, " << c.components << " components, " << c.width
                         << "x" << c.height << ", pattern " << pattern);
            const uint32 n = c.width * c.components;
            const int64 rowStep = int64(n) + 5;
            // maxSample is the limit of the storage type, maxValue that of the precision. With 2
            // bytes and 12 bits, samples run up to 65535 but read back as 4095 at most.
            const uint32 maxSample = c.bytes == 1 ? 255 : 65535, maxValue = (1u << c.bits) - 1;
            Tile t{c, std::vector<uint16>(size_t(rowStep) * c.height), {}};
            for (uint16& v : t.values) {
                // Noise over the whole sample range, or jumps of half the
                // range (differences of 32768 at 16 bits) and to the top.
                const uint32 jumps[3] = {0, 1u << (c.bits - 1), maxSample};
                // For 5 bits in one byte the jumps are 0, 16 and 255, and 255 reads back as 31.
                v = uint16(pattern == 0 ? rng() & maxSample : jumps[rng() % 3]);
            }
            encode(t);
            // A copy is needed here, since the next encode overwrites the shared buffer.
            t.bytes = out;
            const DecodedLosslessJPEG d = DecodeLosslessJPEG(out);
            ASSERT_EQ(d.width, c.width);
            ASSERT_EQ(d.height, c.height);
            ASSERT_EQ(d.components, c.components);
            for (uint32 y = 0; y < c.height; ++y)
                for (uint32 i = 0; i < n; ++i)
                    ASSERT_EQ(d.samples[size_t(y) * n + i],
                              std::min<uint32>(t.values[size_t(y) * rowStep + i], maxValue));
            tiles.push_back(std::move(t));
        }
    }
    // Going backwards gives each tile another predecessor than in the first pass. Anything left
    // over in the shared buffer or in the encoder from the tile before would change the bytes.
    for (auto t = tiles.rbegin(); t != tiles.rend(); ++t) {
        encode(*t);
        EXPECT_EQ(out, t->bytes);
    }
}

// A smooth, textured image like a photograph: gradients, waves, a little noise.
uint8 Natural(int32 r, int32 c, uint32 p) {
    // The value depends on the position alone, so the lossy test can recompute the expected
    // sample. For positions from zero up it stays between 36 and 220: 128, plus or minus 90 from
    // the waves and 2 from the noise.
    const double v = 128 + 60 * std::sin(r * 0.021 + p) * std::cos(c * 0.017) + 30 * std::sin((r + c) * 0.11) +
                     ((r * 7 + c * 13 + int32(p) * 5) % 5) - 2;
    return uint8(std::clamp(v, 0.0, 255.0));
}

// The decompressor keeps a pointer to the error manager, so both live in one object that must stay
// in place while decoding.
struct JpegDecoder {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    std::vector<uint8> pixels;
    uint32 width = 0, height = 0, components = 0;
};

void DecodeJpeg(const std::vector<uint8>& data, JpegDecoder& d) {
    // The error manager must be set before jpeg_create_decompress, which may already report
    // through it.
    d.cinfo.err = jpeg_std_error(&d.err);
    jpeg_create_decompress(&d.cinfo);
    jpeg_mem_src(&d.cinfo, data.data(), data.size());
    ASSERT_EQ(jpeg_read_header(&d.cinfo, TRUE), JPEG_HEADER_OK);
    // The output sizes are valid only after this call, so the pixel buffer is sized below it.
    jpeg_start_decompress(&d.cinfo);
    d.width = d.cinfo.output_width;
    d.height = d.cinfo.output_height;
    d.components = d.cinfo.output_components;
    d.pixels.resize(size_t(d.width) * d.height * d.components);
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and selects the next
    // row of the buffer.
    while (d.cinfo.output_scanline < d.height) {
        JSAMPROW row = d.pixels.data() + size_t(d.cinfo.output_scanline) * d.width * d.components;
        jpeg_read_scanlines(&d.cinfo, &row, 1);
    }
    // Full chroma resolution: every component sampled 1 × 1.
    for (int i = 0; i < d.cinfo.num_components; ++i) {
        EXPECT_EQ(d.cinfo.comp_info[i].h_samp_factor, 1);
        EXPECT_EQ(d.cinfo.comp_info[i].v_samp_factor, 1);
    }
    jpeg_finish_decompress(&d.cinfo);
    jpeg_destroy_decompress(&d.cinfo);
}

// Reads the tiles a WriteImage call left in the stream.
std::vector<std::vector<uint8>> Tiles(dng_stream& s, const dng_basic_tag_set& basic) {
    std::vector<std::vector<uint8>> tiles;
    for (uint32 i = 0; i < basic.TileCount(); ++i) {
        // Compressed tiles differ in length, so each one is sized by its recorded byte count. The
        // tag set holds these counts and the offsets only after WriteImage has run.
        std::vector<uint8> t(basic.TileByteCount(i));
        s.SetReadPosition(basic.TileOffset(i));
        s.Get(t.data(), uint32(t.size()));
        tiles.push_back(std::move(t));
    }
    return tiles;
}

// Describes a tiled image with the same bit depth in every plane. Callers that need a quality or a
// predictor set it on the result before they build the tag set from it.
dng_ifd TiledIfd(const dng_image& image, uint32 compression, uint32 bits, uint32 tileW, uint32 tileH) {
    dng_ifd ifd;
    ifd.fImageWidth = image.Width();
    ifd.fImageLength = image.Height();
    ifd.fSamplesPerPixel = image.Planes();
    for (uint32 i = 0; i < image.Planes(); ++i) ifd.fBitsPerSample[i] = bits;
    ifd.fCompression = compression;
    ifd.fTileWidth = tileW;
    ifd.fTileLength = tileH;
    ifd.fUsesTiles = true;
    return ifd;
}

TEST(ImageWriter, LossyTilesDecodeCloseToTheImageWithPaddedEdges) {
    const dng_rect bounds(0, 0, 150, 230);  // ragged against 64 × 64 tiles
    dng_simple_image image(bounds, 3, ttByte, DefaultMemoryAllocator());
    for (int32 r = 0; r < 150; ++r)
        for (int32 c = 0; c < 230; ++c)
            for (uint32 p = 0; p < 3; ++p) *image.Buffer().DirtyPixel_uint8(r, c, p) = Natural(r, c, p);
    dng_ifd ifd = TiledIfd(image, ccLossyJPEG, 8, 64, 64);
    ifd.fCompressionQuality = 197;
    dng_tiff_directory dir;
    dng_basic_tag_set basic(dir, ifd);
    dng_memory_stream s(DefaultMemoryAllocator());
    dng_host host;
    dng_image_writer writer;
    // Writing starts away from zero to show that tiles begin at the current position and that
    // their offsets count from the start of the stream.
    s.SetWritePosition(100);
    writer.WriteImage(host, ifd, basic, s, image);
    const auto tiles = Tiles(s, basic);
    EXPECT_EQ(basic.TileOffset(0), 100u);
    double squared = 0;
    uint64 n = 0;
    for (uint32 i = 0; i < tiles.size(); ++i) {
        JpegDecoder d;
        DecodeJpeg(tiles[i], d);
        ASSERT_EQ(d.width, 64u);  // full tile size, also at the edges
        ASSERT_EQ(d.height, 64u);
        ASSERT_EQ(d.components, 3u);
        // Tiles are numbered row by row. With 230 columns there are 4 across, so tile 5 starts at
        // row 64, column 64.
        const int32 t = int32(i / ifd.TilesAcross()) * 64, l = int32(i % ifd.TilesAcross()) * 64;
        for (int32 y = 0; y < 64; ++y)
            for (int32 x = 0; x < 64; ++x)
                for (uint32 p = 0; p < 3; ++p) {
                    // Outside the image the tile repeats the last row and column.
                    const int32 r = std::min(t + y, 149), c = std::min(l + x, 229);
                    const double e = double(d.pixels[(size_t(y) * 64 + x) * 3 + p]) - Natural(r, c, p);
                    squared += e * e;
                    ++n;
                }
    }
    // Peak signal-to-noise ratio over all tile samples, padding included. The limit of 38 dB
    // allows a mean squared error of about 10.3, roughly 3.2 levels per sample.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / double(n)));
    EXPECT_GE(psnr, 38.0);
}

TEST(ImageWriter, LosslessTilesHoldTheImageAndItsRepeatedEdges) {
    const dng_rect bounds(0, 0, 70, 100);
    dng_simple_image image(bounds, 3, ttShort, DefaultMemoryAllocator());
    for (int32 r = 0; r < 70; ++r)
        for (int32 c = 0; c < 100; ++c)
            for (uint32 p = 0; p < 3; ++p)
                *image.Buffer().DirtyPixel_uint16(r, c, p) = uint16((r * 131 + c * 7 + p) & 4095);
    const dng_ifd ifd = TiledIfd(image, ccJPEG, 12, 48, 32);
    dng_tiff_directory dir;
    dng_basic_tag_set basic(dir, ifd);
    dng_memory_stream s(DefaultMemoryAllocator());
    dng_host host;
    dng_image_writer writer;
    writer.WriteImage(host, ifd, basic, s, image);
    const auto tiles = Tiles(s, basic);
    // 100 columns need 3 tiles of 48 and 70 rows need 3 of 32. The last tile starts at row 64,
    // column 96, so only 6 of its rows and 4 of its columns hold image samples; the rest repeat
    // the edge.
    ASSERT_EQ(tiles.size(), 9u);
    for (uint32 i = 0; i < tiles.size(); ++i) {
        const DecodedLosslessJPEG d = DecodeLosslessJPEG(tiles[i]);
        ASSERT_EQ(d.width, 48u);
        ASSERT_EQ(d.height, 32u);
        const int32 t = int32(i / 3) * 32, l = int32(i % 3) * 48;
        for (int32 y = 0; y < 32; ++y)
            for (int32 x = 0; x < 48; ++x)
                for (uint32 p = 0; p < 3; ++p)
                    ASSERT_EQ(d.samples[(size_t(y) * 48 + x) * 3 + p],
                              *image.Buffer().ConstPixel_uint16(std::min(t + y, 69), std::min(l + x, 99), p));
        // Tiles must lie in index order without gaps, each starting where the one before ends.
        if (i) {
            EXPECT_EQ(basic.TileOffset(i), basic.TileOffset(i - 1) + basic.TileByteCount(i - 1));
        }
    }
}

TEST(ImageWriter, FakeChannelsJoinNeighbouringColumns) {
    // One plane, two columns to a lossless-JPEG pixel: frames half as wide
    // with two components, the samples in the same order.
    const dng_rect bounds(0, 0, 20, 30);
    dng_simple_image image(bounds, 1, ttShort, DefaultMemoryAllocator());
    // Even columns hold 100 + c and odd ones 4000 + r, so a swap of the two components or a shift
    // by one column cannot go unnoticed.
    for (int32 r = 0; r < 20; ++r)
        for (int32 c = 0; c < 30; ++c)
            *image.Buffer().DirtyPixel_uint16(r, c, 0) = uint16((c & 1) ? 4000 + r : 100 + c);
    const dng_ifd ifd = TiledIfd(image, ccJPEG, 14, 16, 16);
    dng_tiff_directory dir;
    dng_basic_tag_set basic(dir, ifd);
    dng_memory_stream s(DefaultMemoryAllocator());
    dng_host host;
    dng_image_writer().WriteImage(host, ifd, basic, s, image, 2);
    const auto tiles = Tiles(s, basic);
    ASSERT_EQ(tiles.size(), 4u);
    for (uint32 i = 0; i < 4; ++i) {
        const DecodedLosslessJPEG d = DecodeLosslessJPEG(tiles[i]);
        // 16 columns joined in pairs give 8 pixels of 2 components. A decoded row still holds 16
        // samples, so y * 16 + x finds the sample of column x.
        ASSERT_EQ(d.width, 8u);
        ASSERT_EQ(d.components, 2u);
        const int32 t = int32(i / 2) * 16, l = int32(i % 2) * 16;
        for (int32 y = 0; y < 16; ++y)
            for (int32 x = 0; x < 16; ++x)
                ASSERT_EQ(d.samples[size_t(y) * 16 + x],
                          *image.Buffer().ConstPixel_uint16(std::min(t + y, 19), std::min(l + x, 29), 0));
    }
    // 16 columns cannot be split into groups of 3, so the writer must refuse.
    EXPECT_THROW(dng_image_writer().WriteImage(host, ifd, basic, s, image, 3), dng_exception);
}

// The inverse predictors, written here from the format's description.
void UndoPredictor(std::vector<uint8>& bytes, uint32 rows, uint32 rowSamples, uint32 spp, uint32 size, uint32 predictor,
                   bool big) {
    // rowSamples counts samples, not pixels: 16 pixels of 2 planes make 32. Each row is undone on
    // its own, since prediction starts afresh at its first pixel.
    const size_t rowBytes = size_t(rowSamples) * size;
    for (uint32 r = 0; r < rows; ++r) {
        uint8* row = bytes.data() + r * rowBytes;
        if (predictor == 3) {
            // Byte differences reach back spp bytes and wrap at 256. The loop must run forwards,
            // because each sum needs the restored byte before it.
            for (size_t i = spp; i < rowBytes; ++i) row[i] = uint8(row[i] + row[i - spp]);
            std::vector<uint8> v(rowBytes);
            // The row holds the top bytes of all samples first, then the second bytes, and so on,
            // whatever the stream's byte order. Each 4-byte sample is gathered from the four
            // planes and stored as a number in memory order.
            for (uint32 i = 0; i < rowSamples; ++i) {
                const uint32 x = uint32(row[i]) << 24 | uint32(row[rowSamples + i]) << 16 |
                                 uint32(row[2 * rowSamples + i]) << 8 | row[3 * rowSamples + i];
                std::memcpy(&v[size_t(i) * 4], &x, 4);
            }
            std::memcpy(row, v.data(), rowBytes);
            continue;
        }
        // Reads a sample in the stream's byte order: for size 2 and big-endian bytes 12 34, k = 0
        // takes 34 and k = 1 takes 12, giving 0x1234.
        auto get = [&](uint32 i) {
            uint64 x = 0;
            for (uint32 k = 0; k < size; ++k) x |= uint64(row[i * size + (big ? size - 1 - k : k)]) << (8 * k);
            return x;
        };
        auto set = [&](uint32 i, uint64 x) {
            for (uint32 k = 0; k < size; ++k) row[i * size + k] = uint8(x >> (8 * k));
        };
        std::vector<uint64> values(rowSamples);
        for (uint32 i = 0; i < rowSamples; ++i) values[i] = get(i);
        // Sums may outgrow the sample in 64 bits, but set keeps only the low bytes, which equals
        // wrapping: 0xFFFF + 2 is stored as 1. Predictor 1 skips this step and only has its byte
        // order changed.
        if (predictor == 2)
            for (uint32 i = spp; i < rowSamples; ++i) values[i] += values[i - spp];
        for (uint32 i = 0; i < rowSamples; ++i) set(i, values[i]);  // host order
    }
}

// A host that starts the tile task and finishes it without running a single
// call, as one whose threads all failed to start and took no fallback would.
class HostThatRunsNothing : public dng_host {
public:
    uint32 PerformAreaTaskThreads() override { return 2; }
    void PerformAreaTask(dng_area_task& task, const dng_rect& area, dng_area_task_progress*) override {
        // The thread count passed to Start and Finish matches PerformAreaTaskThreads, so the task
        // sees a regular run in which no tile was ever processed.
        task.Start(2, area, task.FindTileSize(area), &Allocator(), nullptr);
        task.Finish(2);
    }
};

TEST(ImageWriter, TilesLeftUnwrittenFailTheWriteInsteadOfLeavingEmptyTiles) {
    const dng_rect bounds(0, 0, 40, 40);
    dng_simple_image image(bounds, 1, ttShort, DefaultMemoryAllocator());
    const dng_ifd ifd = TiledIfd(image, ccJPEG, 16, 16, 16);
    dng_tiff_directory dir;
    dng_basic_tag_set basic(dir, ifd);
    dng_memory_stream s(DefaultMemoryAllocator());
    HostThatRunsNothing host;
    // No tile has any data after such a run, and the writer must notice this itself, as the host
    // reports no error.
    EXPECT_THROW(dng_image_writer().WriteImage(host, ifd, basic, s, image), dng_exception);
}

TEST(ImageWriter, DeflateTilesRoundTripThroughTheInversePredictors) {
    struct Case {
        uint32 pixelType, predictor;
    };
    // Horizontal differences are tested on 2-byte and 4-byte integers, the floating-point
    // predictor on 32-bit floats, and predictor 1 stands for no prediction.
    const Case cases[] = {{ttShort, 2}, {ttLong, 2}, {ttFloat, 3}, {ttShort, 1}};
    for (const Case& c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.pixelType << " predictor " << c.predictor << (big ? " MM" : " II"));
            const dng_rect bounds(0, 0, 20, 37);
            dng_simple_image image(bounds, 2, c.pixelType, DefaultMemoryAllocator());
            const uint32 size = TagTypeSize(c.pixelType);
            uint8* px = static_cast<uint8*>(image.Buffer().fData);
            for (uint32 i = 0; i < 20u * 37 * 2; ++i) {
                if (c.pixelType == ttFloat) {
                    const real32 f = std::sin(i * 0.1f) * 3.0f;
                    std::memcpy(px + i * 4, &f, 4);
                } else {
                    // The multiplication spreads values over the whole range, so that differences
                    // between neighbours wrap around.
                    const uint32 v = i * 2654435761u;
                    std::memcpy(px + i * size, &v, size);
                }
            }
            dng_ifd ifd = TiledIfd(image, ccDeflate, size * 8, 16, 16);
            ifd.fPredictor = c.predictor;
            dng_tiff_directory dir;
            dng_basic_tag_set basic(dir, ifd);
            dng_memory_stream s(DefaultMemoryAllocator());
            // The byte order must be set before writing, because the samples inside the tiles
            // follow it; UndoPredictor gets the same flag.
            s.SetBigEndian(big);
            dng_host host;
            dng_image_writer().WriteImage(host, ifd, basic, s, image);
            const auto tiles = Tiles(s, basic);
            ASSERT_EQ(tiles.size(), 6u);
            for (uint32 i = 0; i < tiles.size(); ++i) {
                std::vector<uint8> raw(16 * 16 * 2 * size);
                // uncompress takes the capacity in length and returns the real size there. Too
                // much data fails the first check, too little the second.
                uLongf length = raw.size();
                ASSERT_EQ(uncompress(raw.data(), &length, tiles[i].data(), tiles[i].size()), Z_OK);
                ASSERT_EQ(length, raw.size());
                UndoPredictor(raw, 16, 32, 2, size, c.predictor, big);
                // Samples are compared as raw bytes, so floats must match bit for bit. Positions
                // past row 19 or column 36 fall back to the last ones, as edge tiles repeat them.
                const int32 t = int32(i / 3) * 16, l = int32(i % 3) * 16;
                for (int32 y = 0; y < 16; ++y)
                    for (int32 x = 0; x < 16; ++x)
                        for (uint32 p = 0; p < 2; ++p)
                            ASSERT_EQ(std::memcmp(
                                          &raw[((size_t(y) * 16 + x) * 2 + p) * size],
                                          image.Buffer().ConstPixel(std::min(t + y, 19), std::min(l + x, 36), p), size),
                                      0);
            }
        }
    }
    // Eight bytes cover both calls: 4 samples of 2 bytes and 2 samples of 4. The X2 and X4
    // predictor variants must be rejected, not applied as their plain forms.
    uint8 data[8] = {};
    EXPECT_THROW(ApplyPredictor(data, 1, 4, 1, 2, cpHorizontalDifferenceX2, false), dng_exception);
    EXPECT_THROW(ApplyPredictor(data, 1, 2, 1, 4, cpFloatingPointX4, false), dng_exception);
}

}  // namespace
