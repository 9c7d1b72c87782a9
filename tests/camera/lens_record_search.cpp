// Searches every lens-record layout for records whose fitted models are
// extreme: random records around a sound one, then hill climbing over the
// words of their tables (values, radii and their scales; counts, form words
// and the image size stay as the sound record has them), a few thousand
// candidates per layout with a fixed seed. For each layout and kind of
// extreme it keeps the worst record found and says what the converter makes
// of it.
//
// Kinds, each scored on the fits as the layout makes them, before the
// lens-model check:
//   source-area      the largest source area a tile of the warp buffers, over
//                    the tile's own area, on a W × H image in 128 × 128 tiles
//                    (areas no 32-bit rectangle or 4 GiB buffer holds end
//                    the warp at once and do not count)
//   not-increasing   how far the radial mapping of a plane turns back, in
//                    half-diagonals
//   vignetting-gain  the largest gain over [0, 1]
//   aberration       the largest |R/G − 1| or |B/G − 1| over (0, 1], with
//                    a green that passes the check
// and one scored after the check, on the models the converter keeps:
//   accepted-area    the largest tile source area among those models
//
// usage: lens_record_search [--out DIR] [--candidates N] [--width W] [--height H]
// Writes DIR/<layout>-<kind>.bin for each record found, DIR/<layout>-sound.bin
// for the sound record each layout starts from, and DIR/index.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "raw/lens_model_check.h"
#include "raw/lens_records.h"
#include "tests/camera/lens_record_writer.h"
#include "tests/camera/lens_test_context.h"

namespace {

// A word of a record that the search may change.
struct Field {
    std::uint32_t offset;
    int bytes;  // 2 or 4
};

struct Layout {
    Layout(std::string layoutName, std::uint32_t id) : name(std::move(layoutName)), modelId(id) {}
    std::string name;
    std::uint32_t modelId;  // a body the dispatch sends to this layout
    std::uint16_t byteOrder = 0x4949;
    RecordBytes seed{0, 0x4949};
    std::vector<Field> fields;
};

void AddWords(std::vector<Field>& fields, std::uint32_t from, std::uint32_t to, int bytes) {
    for (std::uint32_t at = from; at + bytes <= to; at += bytes) fields.push_back({at, bytes});
}

constexpr std::uint32_t kEos6D = 0x80000302;  // full frame: crop factor 1

// The image size the records with one give, as the fixtures' visible area
// has it (so that the vignetting centre lies on the image).
struct {
    std::uint16_t width = 640, height = 480;
} const kRecordImage;

std::vector<Layout> Layouts() {
    std::vector<Layout> layouts;
    LensTruth truth;
    {
        Layout l{"rec472", kEos6D};
        Record472Spec spec;
        spec.target = SoundLensTruth(false);
        spec.target.red = {1.001, 0, 0, 0};
        spec.target.blue = {0.999, 0, 0, 0};
        l.seed = WriteRecord472(spec, &truth);
        AddWords(l.fields, 36, 66, 2);    // distortion scale and pairs
        AddWords(l.fields, 100, 200, 2);  // aberration scales and triples
        AddWords(l.fields, 202, 252, 2);  // vignetting reference and pairs
        layouts.push_back(l);
    }
    {
        Layout l{"rec66", kEos6D};
        Record472Spec spec;
        spec.target = SoundLensTruth(false);
        l.seed = WriteRecord66(spec, &truth);
        AddWords(l.fields, 36, 38, 2);
        AddWords(l.fields, 40, 66, 2);  // the first radius must stay 0
        layouts.push_back(l);
    }
    for (const bool second : {false, true}) {
        Layout l{second ? "variable-second" : "variable-first", second ? 0x80000424u : 0x805u};
        VariableTablesSpec spec;
        spec.target = SoundLensTruth(false);
        spec.secondLayout = second;
        spec.modelId = l.modelId;
        spec.width = kRecordImage.width;
        spec.height = kRecordImage.height;
        spec.vignetteRadii = RadiusGrid::Uniform(7, 600);
        if (second) spec.aberrationRadii = spec.distortionRadii = RadiusGrid::Uniform(10, 455);
        l.seed = WriteVariableTablesRecord(spec, &truth);
        const std::uint32_t nV = spec.vignetteRadii.Count(), nC = spec.aberrationRadii.Count(),
                            nD = spec.distortionRadii.Count();
        for (const auto& [at, n] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                 {126, nV}, {356, nV}, {586, nC}, {632, nC}, {678, nC}, {724, nD}, {770, nD}})
            AddWords(l.fields, at, at + 2 * n, 2);
        layouts.push_back(l);
    }
    {
        Layout l{"six-entry", kEos6D};
        SixEntrySpec spec;
        spec.target = SoundLensTruth(false);
        spec.width = kRecordImage.width;
        spec.height = kRecordImage.height;
        l.seed = WriteSixEntryRecord(spec, &truth);
        AddWords(l.fields, 30, 114, 2);
        layouts.push_back(l);
    }
    for (const std::uint32_t size : {968u, 1004u, 1012u}) {
        Layout l{"words32-" + std::to_string(size), kEos6D};
        Words32Spec spec;
        spec.byteCount = size;
        spec.target = SoundLensTruth(true);
        l.seed = WriteWords32Record(spec, &truth);
        const Words32Offsets o = Words32OffsetsFor(size);
        const std::uint32_t n1 = spec.distortionRadii.Count(), n2 = spec.aberrationRadii.Count(),
                            n4 = spec.vignetteRadii.Count();
        AddWords(l.fields, o.a ? o.a : o.b1, o.p1 + 8 * n1, 4);
        AddWords(l.fields, o.b2, o.p2 + 8 * n2, 4);
        AddWords(l.fields, o.p2 + 8 * n2 + 8, o.p2 + 16 * n2 + 8, 4);
        AddWords(l.fields, o.v0, o.v0 + 4, 4);
        AddWords(l.fields, o.p4, o.p4 + 8 * n4, 4);
        layouts.push_back(l);
    }
    struct SmallForm {
        const char* name;
        std::uint32_t byteCount;
        std::uint16_t formWord;
    };
    for (const SmallForm form : {SmallForm{"small-short", 452, 100}, SmallForm{"small-shifted", 612, 612},
                                 SmallForm{"small-long", 460, 460}}) {
        Layout l{form.name, kEos6D};
        SmallTablesSpec spec;
        spec.byteCount = form.byteCount;
        spec.formWord = form.formWord;
        spec.cropFactor = 1.0;
        spec.width = kRecordImage.width;
        spec.height = kRecordImage.height;
        spec.target = SoundLensTruth(false);
        spec.target.vignette = {0.15 / 2.56, 0.06 / 6.5536, 0.03 / 16.777, 0.01 / 42.95, 0.005 / 109.95};
        const bool isLong = FormOf(spec) == SmallTablesForm::kLong;
        if (isLong) {
            RadiusGrid grid;
            grid.index = {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
            grid.step = 584;
            spec.vignetteRadii = spec.aberrationRadii = spec.distortionRadii = grid;
        }
        l.seed = WriteSmallTablesRecord(spec, &truth);
        const std::uint32_t shifted = FormOf(spec) == SmallTablesForm::kShifted;
        const std::uint32_t n = isLong ? 15 : 6, first = isLong ? 122 : shifted ? 38 : 26, stride = isLong ? 46 : 12;
        for (std::uint32_t t = 0; t < 7; ++t) AddWords(l.fields, first + stride * t, first + stride * t + 2 * n, 2);
        layouts.push_back(l);
    }
    return layouts;
}

// ---- Scores ---------------------------------------------------------------------------

struct Image {
    std::uint32_t width = 640, height = 480;
};

constexpr int kGrid = 1024;

double Poly(const double k[4], double r) {
    const double s = r * r;
    return r * (((k[3] * s + k[2]) * s + k[1]) * s + k[0]);
}

// The planes of a warp model as the warp uses them.
std::vector<const double*> Planes(const LensWarpModel& m) {
    if (m.mPlaneCount == 1) return {m.mRadial[0]};
    return {m.mRadial[0], m.mRadial[1], m.mRadial[2]};
}

// The bounding box (top, left, bottom, right) of the source positions of a
// plane along the edges of the area [t, b) × [l, r), as the warp forms it.
struct Box {
    double top = 1e300, left = 1e300, bottom = -1e300, right = -1e300;
    // Whether a 32-bit rectangle holds it: a box beyond one ends the warp
    // before it buffers anything.
    bool Formable() const {
        return top >= -2147483648.0 && left >= -2147483648.0 && bottom <= 2147483647.0 && right <= 2147483647.0;
    }
    double Area() const { return (bottom - top + 13.0) * (right - left + 13.0); }  // with the kernel's reach
};

Box SourceBox(const double k[4], const Image& image, std::uint32_t t, std::uint32_t l, std::uint32_t b,
              std::uint32_t r) {
    const double cv = 0.5 * image.height, ch = 0.5 * image.width;
    const double norm = std::hypot(cv, ch);
    Box box;
    auto take = [&](double v, double x) {
        const double dv = v - cv, dh = x - ch;
        const double radius = std::hypot(dv, dh) / norm;
        const double ratio = radius > 0 ? Poly(k, radius) / radius : k[0];
        const double sv = cv + dv * ratio, sh = ch + dh * ratio;
        // A NaN position makes the box unformable.
        box.top = std::isnan(sv) ? -1e300 : std::min(box.top, sv);
        box.bottom = std::isnan(sv) ? 1e300 : std::max(box.bottom, sv);
        box.left = std::isnan(sh) ? -1e300 : std::min(box.left, sh);
        box.right = std::isnan(sh) ? 1e300 : std::max(box.right, sh);
    };
    for (std::uint32_t x = l; x < r; ++x) {
        take(t, x);
        take(b - 1, x);
    }
    for (std::uint32_t v = t; v < b; ++v) {
        take(v, l);
        take(v, r - 1);
    }
    return box;
}

// The largest source area a tile of the warp buffers, over the tile's own
// area, with no clip: the work and memory of the warp. A model whose image
// edges map beyond a 32-bit rectangle ends the warp before any tile (0); a
// tile beyond one, or whose buffer of three float planes would pass 4 GiB,
// ends it there and does not count.
double SourceArea(const LensWarpModel* m, const Image& image) {
    if (!m) return 0.0;
    double worst = 0.0;
    for (const double* k : Planes(*m))
        if (!SourceBox(k, image, 0, 0, image.height, image.width).Formable()) return 0.0;
    for (const double* k : Planes(*m))
        for (std::uint32_t t = 0; t < image.height; t += 128)
            for (std::uint32_t l = 0; l < image.width; l += 128) {
                const std::uint32_t b = std::min(t + 128, image.height), r = std::min(l + 128, image.width);
                const Box box = SourceBox(k, image, t, l, b, r);
                if (box.Formable() && box.Area() * 12.0 <= 4294967295.0)
                    worst = std::max(worst, box.Area() / (double(b - t) * (r - l)));
            }
    return worst;
}

double TurnsBack(const LensWarpModel* m) {
    if (!m) return 0.0;
    double worst = 0.0;
    for (const double* k : Planes(*m)) {
        double highest = 0.0;
        for (int i = 0; i <= kGrid; ++i) {
            const double f = Poly(k, double(i) / kGrid);
            highest = std::max(highest, f);
            if (std::isfinite(f)) worst = std::max(worst, highest - f);
        }
    }
    return worst;
}

double LargestGain(const LensVignetteModel* m) {
    if (!m) return -1.0;
    double worst = -1e300;
    for (int i = 0; i <= kGrid; ++i) {
        const double s = std::pow(double(i) / kGrid, 2);
        const double* k = m->mParams;
        const double g = 1.0 + ((((k[4] * s + k[3]) * s + k[2]) * s + k[1]) * s + k[0]) * s;
        if (std::isfinite(g)) worst = std::max(worst, g);
    }
    return worst;
}

// Only over a sound green: a green that turns back is the other kinds' find.
double AberrationScale(const LensWarpModel* m, const Image& image) {
    if (!m || m->mPlaneCount != 3) return 0.0;
    if (CheckLensDistortion(m->mRadial[1], LensModelImage{image.width, image.height}, m->mCenterX, m->mCenterY) !=
        LensModelFault::kNone)
        return 0.0;
    double worst = 0.0;
    for (const int p : {0, 2})
        for (int i = 1; i <= kGrid; ++i) {
            const double r = double(i) / kGrid;
            const double scale = std::fabs(Poly(m->mRadial[p], r) / Poly(m->mRadial[1], r) - 1.0);
            if (std::isfinite(scale)) worst = std::max(worst, scale);
        }
    return worst;
}

enum Kind { kSourceArea, kNotIncreasing, kVignettingGain, kAberration, kAcceptedArea, kKinds };
const char* const kKindNames[kKinds] = {"source-area", "not-increasing", "vignetting-gain", "aberration",
                                        "accepted-area"};

// A context like the loader's for an image of this size.
void Geometry(LensTestContext* ctx, const Layout& layout, const Image& image) {
    ctx->mCanonModelId = layout.modelId;
    ctx->mSensorWidth = image.width + 4;
    ctx->mSensorHeight = image.height + 4;
    ctx->mCropLeft = ctx->mCropTop = 2;
    ctx->mCropRight = image.width + 2;
    ctx->mCropBottom = image.height + 2;
}

struct Scored {
    double score[kKinds];
};

Scored Score(const Layout& layout, const std::vector<std::uint8_t>& record, const Image& image) {
    Scored s{};
    LensTestContext fitted;
    Geometry(&fitted, layout, image);
    FitLensRecord(record.data(), std::uint32_t(record.size()), layout.byteOrder, fitted.Target());
    s.score[kSourceArea] = SourceArea(fitted.mLensWarpModel, image);
    s.score[kNotIncreasing] = TurnsBack(fitted.mLensWarpModel);
    s.score[kVignettingGain] = LargestGain(fitted.mLensVignetteModel);
    s.score[kAberration] = AberrationScale(fitted.mLensWarpModel, image);
    LensTestContext kept;
    Geometry(&kept, layout, image);
    ParseLensRecord(record.data(), std::uint32_t(record.size()), layout.byteOrder, kept.Target());
    s.score[kAcceptedArea] = SourceArea(kept.mLensWarpModel, image);
    return s;
}

// What the converter keeps of a record, and why it refuses the rest.
std::string Outcome(const Layout& layout, const std::vector<std::uint8_t>& record, const Image& image) {
    LensTestContext fitted, kept;
    Geometry(&fitted, layout, image);
    Geometry(&kept, layout, image);
    FitLensRecord(record.data(), std::uint32_t(record.size()), layout.byteOrder, fitted.Target());
    ParseLensRecord(record.data(), std::uint32_t(record.size()), layout.byteOrder, kept.Target());
    const LensModelImage lensImage{image.width, image.height};
    std::string out;
    if (fitted.mLensWarpModel) {
        const LensModelFault f = CheckLensWarpModel(*fitted.mLensWarpModel, lensImage);
        if (!kept.mLensWarpModel)
            out += std::string("warp refused (") + LensModelFaultName(f) + ")";
        else if (f != LensModelFault::kNone)
            out += std::string("aberration dropped (") + LensModelFaultName(f) + ")";
        else
            out += "warp kept";
    } else {
        out += "no warp";
    }
    if (fitted.mLensVignetteModel) {
        const LensModelFault f = CheckLensVignetteModel(*fitted.mLensVignetteModel);
        out += kept.mLensVignetteModel ? ", vignetting kept"
                                       : std::string(", vignetting refused (") + LensModelFaultName(f) + ")";
    } else {
        out += ", no vignetting";
    }
    return out;
}

// ---- The search -----------------------------------------------------------------------

class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : mRng(seed) {}

    void Change(const Layout& layout, std::vector<std::uint8_t>& record, int count) {
        std::uniform_int_distribution<std::size_t> pick(0, layout.fields.size() - 1);
        for (int i = 0; i < count; ++i) {
            const Field f = layout.fields[pick(mRng)];
            Put(record, layout.byteOrder, f, NewValue(Get(record, layout.byteOrder, f), f.bytes));
        }
    }

    int Count(int most) { return std::uniform_int_distribution<int>(1, most)(mRng); }

private:
    static std::uint64_t Get(const std::vector<std::uint8_t>& r, std::uint16_t order, const Field& f) {
        std::uint64_t v = 0;
        for (int i = 0; i < f.bytes; ++i) {
            const int at = order == 0x4d4d ? i : f.bytes - 1 - i;
            v = v << 8 | r[f.offset + at];
        }
        return v;
    }
    static void Put(std::vector<std::uint8_t>& r, std::uint16_t order, const Field& f, std::uint64_t v) {
        for (int i = 0; i < f.bytes; ++i) {
            const int at = order == 0x4d4d ? f.bytes - 1 - i : i;
            r[f.offset + at] = std::uint8_t(v >> (8 * i));
        }
    }
    // A new word: anything, a multiple or a fraction of the old one, or a
    // step from it; for 32-bit words the value is also read as signed.
    std::uint64_t NewValue(std::uint64_t old, int bytes) {
        const std::uint64_t mask = bytes == 2 ? 0xFFFFull : 0xFFFFFFFFull;
        const double top = double(mask);
        const double signedOld = bytes == 4 ? double(std::int32_t(std::uint32_t(old))) : double(old);
        switch (std::uniform_int_distribution<int>(0, 3)(mRng)) {
            case 0: return std::uniform_int_distribution<std::uint64_t>(0, mask)(mRng);
            case 1: {
                const double factor = std::exp2(std::normal_distribution<double>(0.0, 3.0)(mRng));
                const double v = std::clamp(signedOld * factor, bytes == 4 ? -2147483648.0 : 0.0, top);
                return std::uint64_t(std::int64_t(v)) & mask;
            }
            case 2: {
                const double step = std::exp2(std::uniform_real_distribution<double>(0.0, 16.0)(mRng));
                const double v = signedOld + (mRng() & 1 ? step : -step);
                return std::uint64_t(std::int64_t(std::clamp(v, bytes == 4 ? -2147483648.0 : 0.0, top))) & mask;
            }
            default: return std::uint64_t(std::int64_t(-signedOld)) & mask;
        }
    }
    std::mt19937 mRng;
};

struct Best {
    double score = -1e300;
    std::vector<std::uint8_t> record;
};

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

int Usage() {
    std::fprintf(stderr, "usage: lens_record_search [--out DIR] [--candidates N] [--width W] [--height H]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    int candidates = 4000;
    Image image;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        if (a == "--out")
            out = argv[++i];
        else if (a == "--candidates")
            candidates = std::atoi(argv[++i]);
        else if (a == "--width")
            image.width = std::uint32_t(std::atoi(argv[++i]));
        else if (a == "--height")
            image.height = std::uint32_t(std::atoi(argv[++i]));
        else
            return Usage();
    }
    if (candidates < kKinds * 2 || image.width < 16 || image.height < 16) return Usage();

    const std::vector<Layout> layouts = Layouts();
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        std::fprintf(stderr, "lens_record_search: a sound record could not be written\n");
        return 1;
    }
    std::ofstream index;
    if (!out.empty()) {
        index.open(out + "/index.txt");
        if (!index) return Usage();
        index << "# Written by tests/camera/lens_record_search (" << candidates << " candidates a layout, "
              << image.width << " x " << image.height << ").\n# file layout kind bytes model-id byte-order score\n";
    }
    std::printf("%-16s %-16s %12s %12s  %s\n", "layout", "kind", "sound", "found", "the converter keeps");
    for (std::size_t li = 0; li < layouts.size(); ++li) {
        const Layout& layout = layouts[li];
        const std::vector<std::uint8_t> seed = layout.seed.Bytes();
        const Scored sound = Score(layout, seed, image);
        Mutator mutate(0x4015u + 58u * std::uint32_t(li));

        // Half the candidates at random around the sound record, the other
        // half climbing from each kind's best so far.
        Best best[kKinds];
        const int randomRounds = candidates / 2;
        for (int round = 0; round < randomRounds; ++round) {
            std::vector<std::uint8_t> record = seed;
            mutate.Change(layout, record, mutate.Count(int(layout.fields.size())));
            const Scored s = Score(layout, record, image);
            for (int k = 0; k < kKinds; ++k)
                if (s.score[k] > best[k].score) best[k] = {s.score[k], record};
        }
        const int climbRounds = (candidates - randomRounds) / kKinds;
        for (int k = 0; k < kKinds; ++k) {
            if (best[k].record.empty()) continue;
            for (int round = 0; round < climbRounds; ++round) {
                std::vector<std::uint8_t> record = best[k].record;
                mutate.Change(layout, record, mutate.Count(3));
                const double s = Score(layout, record, image).score[k];
                if (s > best[k].score) best[k] = {s, record};
            }
        }

        char id[16];
        std::snprintf(id, sizeof id, "0x%x", layout.modelId);
        if (!out.empty()) {
            const std::string file = layout.name + "-sound.bin";
            WriteFile(out + "/" + file, seed);
            index << file << ' ' << layout.name << " sound " << seed.size() << ' ' << id << ' ' << "0x" << std::hex
                  << layout.byteOrder << std::dec << " 0\n";
        }
        for (int k = 0; k < kKinds; ++k) {
            // A kind the layout cannot show (no vignetting table, no colour
            // planes) found nothing beyond the sound record.
            if (best[k].record.empty() || !(best[k].score > sound.score[k])) continue;
            std::printf("%-16s %-16s %12.4g %12.4g  %s\n", layout.name.c_str(), kKindNames[k], sound.score[k],
                        best[k].score, Outcome(layout, best[k].record, image).c_str());
            if (out.empty()) continue;
            const std::string file = layout.name + "-" + kKindNames[k] + ".bin";
            WriteFile(out + "/" + file, best[k].record);
            index << file << ' ' << layout.name << ' ' << kKindNames[k] << ' ' << best[k].record.size() << ' ' << id
                  << ' ' << "0x" << std::hex << layout.byteOrder << std::dec << ' ' << best[k].score << '\n';
        }
        std::fflush(stdout);
    }
    return 0;
}
