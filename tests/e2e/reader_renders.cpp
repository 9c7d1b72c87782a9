/*
 * Builds shell command lines for raw converters, runs them on a list of files and turns their
 * TIFFs into float RGB that can be compared numerically. RunReaders splits the processors, gives
 * each reader a thread and gathers the failures RunReader returns; RunReader knows only the two
 * callbacks of a ReaderRun, which RenderCommand and RenderPath can supply. The two must agree on
 * file names, or a finished render is not found. ReadRgbTiff and CompareRenders come after the
 * runs and share no state with them.
 */
#include "tests/e2e/reader_renders.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/dng/dng_readback.h"
#include "tests/support/processors.h"

namespace {

// Cuts at the last dot only: "a.b.dng" gives "a.b". Takes a bare file name, since a dot in a
// folder name would count too.
std::string Stem(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The signal that ended a command: its shell's own, or the one its shell
// reports for the command it ran (128 + n); 0 when nothing crashed.
int CrashSignal(const CommandRun& run) {
    // A shell status of 139 gives signal 11, while an ordinary error exit such as 1 gives 0.
    if (run.signal != 0) return run.signal;
    return run.exitStatus > 128 ? run.exitStatus - 128 : 0;
}

// Only crashes are reported. A reader that exits with an ordinary error also returns an empty
// list, so an empty result does not prove that the renders exist.
std::vector<std::string> RunReader(const ReaderRun& reader, const std::vector<std::string>& names, unsigned threads) {
    const int crash = CrashSignal(RunStatus(reader.command(names, threads, reader.folder + "/log.txt")));
    if (crash == 0) return {};
    std::printf("%s crashed (signal %d, %s); each file alone once more\n", reader.name.c_str(), crash,
                strsignal(crash));
    std::vector<std::string> failures;
    for (const std::string& name : names) {
        std::error_code ignored;
        // The error_code overload does not throw on a filesystem error; an exception leaving the
        // thread that RunReaders starts would end the whole program.
        std::filesystem::remove(reader.render(name), ignored);  // a reader may not write over it
        const std::string log = reader.folder + "/log-" + name + ".txt";
        const int again = CrashSignal(RunStatus(reader.command({name}, threads, log)));
        if (again != 0)
            failures.push_back(reader.name + " crashed on " + name + " alone (signal " + std::to_string(again) + ", " +
                               strsignal(again) + ")\n" + RunCommand("tail -20 " + Quoted(log)));
    }
    return failures;
}

// The name goes into the shell line unquoted, so it must be a plain word.
bool Installed(const char* tool) {
    return RunStatus(std::string("command -v ") + tool + " >/dev/null").exitStatus == 0;
}

}  // namespace

const char* ReaderName(Reader reader) {
    switch (reader) {
        case Reader::kLibRaw: return "LibRaw";
        case Reader::kRawTherapee: return "RawTherapee";
        case Reader::kDarktable: return "darktable";
    }
    return "?";
}

std::string ReaderMissing(Reader reader) {
    // Whatever is not one of the first two falls through to darktable-cli, so a new reader needs a
    // branch of its own here.
    const char* tool = reader == Reader::kLibRaw        ? "dcraw_emu"
                       : reader == Reader::kRawTherapee ? "rawtherapee-cli"
                                                        : "darktable-cli";
    if (Installed(tool)) return "";
    return std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
}

std::string RenderCommand(Reader reader, const std::string& inputDir, const std::vector<std::string>& names,
                          const std::string& outputDir, const std::string& homeDir, unsigned threads,
                          const std::string& log, uint32_t maxSide) {
    const std::string threadCount = std::to_string(threads);
    // The readers get an environment of their own alone: a reader's run must
    // not depend on who started the test. (The heap damage darktable showed
    // under make's variables was its threads' buffers overrun by more threads
    // than processors; the environment's size only moved what it hit.)
    const char* path = std::getenv("PATH");
    // env -i clears everything, so PATH has to be handed back for the tool to be found.
    const std::string env = "env -i PATH=" + Quoted(path ? path : "/usr/bin:/bin") + " HOME=" + Quoted(homeDir) +
                            " XDG_CONFIG_HOME=" + Quoted(homeDir + "/config") +
                            " XDG_CACHE_HOME=" + Quoted(homeDir + "/cache") + " OMP_NUM_THREADS=" + threadCount + " ";
    std::string command;
    switch (reader) {
        // A link's target is resolved from the link's own folder, so inputDir should be absolute.
        // The -f lets a second run on the same file replace its link.
        case Reader::kLibRaw:
            // dcraw_emu writes beside its input: links in the output folder.
            for (const std::string& n : names)
                command += "ln -sf " + Quoted(inputDir + "/" + n) + " " + Quoted(outputDir + "/" + n) + " && ";
            command += env + "dcraw_emu -w -T";
            for (const std::string& n : names) command += " " + Quoted(outputDir + "/" + n);
            break;
        // The -c must stay last, because the input files follow it; -Y allows writing over an
        // earlier render.
        case Reader::kRawTherapee:
            // With no profile given it develops with its neutral profile.
            command = env + "rawtherapee-cli -q -Y -t -b16 -o " + Quoted(outputDir) + " -c";
            for (const std::string& n : names) command += " " + Quoted(inputDir + "/" + n);
            break;
        case Reader::kDarktable:
            command = env + "darktable-cli";
            for (const std::string& n : names) command += " --import " + Quoted(inputDir + "/" + n);
            // $(FILE_NAME) is darktable's own variable and must reach it literally, not be run by
            // the shell as a command. It yields the name without extension, which RenderPath
            // matches through Stem.
            command += " " + Quoted(outputDir + "/$(FILE_NAME)") + " --out-ext tif";
            if (maxSide != 0)
                command +=
                    " --width " + std::to_string(maxSide) + " --height " + std::to_string(maxSide) + " --hq false";
            // Options after --core go to darktable's core. The library in memory leaves no
            // database behind, and compression is off because ReadRgbTiff rejects compressed
            // files.
            command += " --core --configdir " + Quoted(homeDir + "/darktable") + " --library :memory: -t " +
                       threadCount +
                       " --conf opencl=FALSE --conf plugins/imageio/format/tiff/bpp=16"
                       " --conf plugins/imageio/format/tiff/compress=0";
            break;
    }
    return command + " >" + Quoted(log) + " 2>&1";
}

// With 16 processors and 3 readers, all 3 run with 5 threads each; with 2 processors, one runs at
// a time with both. The max keeps a reader at one thread when readers outnumber processors. For no
// readers atOnce is still 1.
ProcessorShare ShareProcessors(unsigned processors, unsigned readers) {
    if (processors < 4 || readers < 2) return {1, processors};
    return {readers, std::max(processors / readers, 1u)};
}

std::vector<std::string> RunReaders(const std::vector<ReaderRun>& readers, const std::vector<std::string>& names) {
    const ProcessorShare share = ShareProcessors(unsigned(AvailableProcessors()), unsigned(readers.size()));
    // One slot per reader, sized before any thread starts, so the threads need no lock and the
    // failures come out in reader order.
    std::vector<std::vector<std::string>> failures(readers.size());
    for (size_t first = 0; first < readers.size(); first += share.atOnce) {
        std::vector<std::thread> runs;
        // The index is captured by value because the loop changes it while threads run; the rest
        // may be by reference, as the batch is joined before those variables go.
        for (size_t i = first; i < std::min(readers.size(), first + share.atOnce); ++i)
            runs.emplace_back([&, i] { failures[i] = RunReader(readers[i], names, share.threads); });
        for (std::thread& t : runs) t.join();
    }
    std::vector<std::string> all;
    for (const auto& f : failures) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// "a.dng" becomes "a.dng.tiff" for LibRaw but "a.tif" for the others, where names differing only
// in extension would share one render.
std::string RenderPath(Reader reader, const std::string& outputDir, const std::string& name) {
    if (reader == Reader::kLibRaw) return outputDir + "/" + name + ".tiff";
    return outputDir + "/" + Stem(name) + ".tif";
}

// Reads the first directory only. A file that cannot be opened reads as empty and fails the header
// check. On failure the image may already be resized and partly filled, so use it only after true.
bool ReadRgbTiff(const std::string& path, RgbImage* image, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto fail = [&](const std::string& reason) {
        *why = path + ": " + reason;
        return false;
    };
    if (b.size() < 8 || (b[0] != 'I' && b[0] != 'M')) return fail("no TIFF header");
    const bool big = b[0] == 'M';
    // Reads past the end give 0 instead of touching memory outside the buffer.
    auto u16 = [&](size_t at) -> uint32_t {
        if (at + 2 > b.size()) return 0;
        return big ? uint32_t(b[at] << 8 | b[at + 1]) : uint32_t(b[at] | b[at + 1] << 8);
    };
    auto u32 = [&](size_t at) -> uint32_t {
        if (at + 4 > b.size()) return 0;
        return big ? uint32_t(u16(at)) << 16 | u16(at + 2) : u16(at) | uint32_t(u16(at + 2)) << 16;
    };
    const size_t ifd = u32(4);
    const uint32_t count = u16(ifd);
    // These starting values stand for absent tags; bits, width and height start at 0 so that a
    // file without them is rejected.
    uint32_t width = 0, height = 0, bits = 0, compression = 1, spp = 1, planar = 1, rowsPerStrip = 0xFFFFFFFF;
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        if (e + 12 > b.size()) return fail("directory past the end");
        const uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
        const size_t size = type == 3 ? 2 : 4;
        // Values of up to 4 bytes sit in the entry itself, larger ones at the offset it holds:
        // three 2-byte bit depths take 6 bytes, so they are elsewhere.
        const size_t at = n * size > 4 ? u32(e + 8) : e + 8;
        auto value = [&](uint32_t k) { return size == 2 ? u16(at + 2 * k) : u32(at + 4 * k); };
        switch (tag) {
            case 256: width = value(0); break;
            case 257: height = value(0); break;
            case 258: bits = value(0); break;
            case 259: compression = value(0); break;
            case 273:
                // The cap keeps a corrupt count from growing the list without limit.
                for (uint32_t k = 0; k < n && k < 1u << 20; ++k) offsets.push_back(value(k));
                break;
            case 277: spp = value(0); break;
            case 278: rowsPerStrip = value(0); break;
            case 284: planar = value(0); break;
            default: break;
        }
    }
    if (compression != 1 || planar != 1 || spp < 3 || (bits != 8 && bits != 16) || width == 0 || height == 0)
        return fail("not an uncompressed 8- or 16-bit RGB image");
    const size_t bytesPerSample = bits / 8;
    const size_t rowBytes = size_t(width) * spp * bytesPerSample;
    // Without this clamp the default would overflow the rounding up below. For 100 rows in strips
    // of 16 that gives 115 / 16 = 7 strips.
    rowsPerStrip = std::min(rowsPerStrip, height);
    if (offsets.size() < (height + rowsPerStrip - 1) / rowsPerStrip) return fail("too few strips");
    image->width = width;
    image->height = height;
    image->samples.resize(size_t(width) * height * 3);
    const float scale = bits == 8 ? 1.0f / 255.0f : 1.0f / 65535.0f;
    for (uint32_t y = 0; y < height; ++y) {
        const size_t row = offsets[y / rowsPerStrip] + size_t(y % rowsPerStrip) * rowBytes;
        // Checking the whole row here covers every sample read in the loop below.
        if (row + rowBytes > b.size()) return fail("strip past the end");
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                // Steps by spp, so channels after the third are skipped.
                const size_t at = row + (size_t(x) * spp + c) * bytesPerSample;
                image->samples[(size_t(y) * width + x) * 3 + c] = float(bits == 8 ? b[at] : u16(at)) * scale;
            }
    }
    return true;
}

RenderComparison CompareRenders(const RgbImage& render, const RgbImage& reference) {
    RenderComparison r;
    // Two empty images do not count as the same size, which keeps n above 0 below.
    r.sameSize = render.width == reference.width && render.height == reference.height && render.width != 0;
    if (!r.sameSize) return r;
    double sum[3] = {0, 0, 0}, refSum[3] = {0, 0, 0}, squares = 0;
    const size_t n = render.samples.size();
    for (size_t i = 0; i < n; ++i) {
        const double a = render.samples[i], e = reference.samples[i];
        sum[i % 3] += a;
        refSum[i % 3] += e;
        squares += (a - e) * (a - e);
    }
    // Both sums cover equally many samples, so their ratio is that of the means; a black reference
    // channel gives 0.
    for (int c = 0; c < 3; ++c) r.meanRatio[c] = refSum[c] > 0 ? sum[c] / refSum[c] : 0;
    // The peak is 1.0, so an error of 0.01 in every sample gives 40 dB. Identical images get 99 in
    // place of a division by zero.
    r.psnr = squares > 0 ? 10.0 * std::log10(double(n) / squares) : 99.0;
    return r;
}
