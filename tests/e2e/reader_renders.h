// The raw readers photographers use, run on folders of files, and their
// renders read back for comparison: LibRaw (dcraw_emu), RawTherapee and
// darktable, each with its defaults and a fresh settings folder of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class Reader { kLibRaw, kRawTherapee, kDarktable };

const char* ReaderName(Reader reader);

// Empty when the reader's command-line tool is installed, else why not.
std::string ReaderMissing(Reader reader);

// A command that renders every file of `names` in `inputDir` to a TIFF in
// `outputDir` (made by the caller) with `threads` threads, keeping the
// reader's settings and caches in `homeDir` and its messages in `log`. The
// render of `name` is RenderPath(reader, outputDir, name). A maxSide other
// than 0 asks darktable for a quick render of at most that many pixels a side.
std::string RenderCommand(Reader reader, const std::string& inputDir, const std::vector<std::string>& names,
                          const std::string& outputDir, const std::string& homeDir, unsigned threads,
                          const std::string& log, uint32_t maxSide = 0);
std::string RenderPath(Reader reader, const std::string& outputDir, const std::string& name);

// How readers share the processors of the test: all at once with an equal
// share each, or, on fewer than four, one after another with all of them.
// A reader never gets more threads than there are processors: darktable
// sizes its threads' buffers by the processors and overruns them when
// OMP_NUM_THREADS asks for more.
struct ProcessorShare {
    unsigned atOnce = 1;
    unsigned threads = 1;
};
ProcessorShare ShareProcessors(unsigned processors, unsigned readers);

// One reader of RunReaders: the command that renders `names` with `threads`
// threads, its messages in `log`; the folder of its renders and logs; and
// where the render of a file lands.
struct ReaderRun {
    std::string name;
    std::string folder;
    std::function<std::string(const std::vector<std::string>& names, unsigned threads, const std::string& log)> command;
    std::function<std::string(const std::string& name)> render;
};

// Runs every reader on `names`, sharing the processors this thread may run
// on. A reader whose run crashed is run again on each file alone (its
// earlier render of the file removed first, its messages in
// log-NAME.txt): a crash that comes back on a file alone is returned as a
// failure that names the reader, the file and the signal; one that does not
// come back is only told.
std::vector<std::string> RunReaders(const std::vector<ReaderRun>& readers, const std::vector<std::string>& names);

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
