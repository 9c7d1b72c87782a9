// The raw readers photographers use, run on folders of files, and their
// renders read back for comparison: LibRaw (dcraw_emu), RawTherapee and
// darktable, each with its defaults and a fresh settings folder of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Reader { kLibRaw, kRawTherapee, kDarktable };

const char* ReaderName(Reader reader);

// Empty when the reader's command-line tool is installed, else why not.
std::string ReaderMissing(Reader reader);

// A command that renders every file of `names` in `inputDir` to a TIFF in
// `outputDir` (made by the caller), keeping the reader's settings and caches
// in `homeDir`. The render of `name` is RenderPath(reader, outputDir, name).
// A maxSide other than 0 asks darktable for a quick render of at most that
// many pixels a side.
std::string RenderCommand(Reader reader, const std::string& inputDir, const std::vector<std::string>& names,
                          const std::string& outputDir, const std::string& homeDir, uint32_t maxSide = 0);
std::string RenderPath(Reader reader, const std::string& outputDir, const std::string& name);

// An RGB image with samples scaled to 0..1.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<float> samples;  // R, G, B of each pixel, row after row
};

// An uncompressed 8- or 16-bit RGB TIFF, as the three readers write them;
// false (and a reason) for anything else.
bool ReadRgbTiff(const std::string& path, RgbImage* image, std::string* why);

// How a render compares with a reference render of the same scene.
struct RenderComparison {
    bool sameSize = false;
    double meanRatio[3] = {0, 0, 0};  // per channel, render's mean / reference's
    double psnr = 0;                  // dB, over every sample of the image
};
RenderComparison CompareRenders(const RgbImage& render, const RgbImage& reference);
