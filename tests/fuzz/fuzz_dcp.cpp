// A camera profile (DCP) through the profile parser over a memory stream, its
// validity rules and every getter; a profile that parses and is valid is
// written again as its own TIFF and must parse to the same name, matrices
// and illuminants.
#include <cmath>
#include <vector>

#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_errors.h"
#include "platform/dngsdk/dng_memory.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool Parse(const uint8_t* data, size_t size, dng_camera_profile& profile) {
    dng_memory_stream stream(DefaultMemoryAllocator());
    if (size) stream.Put(data, uint32(size));
    stream.Flush();
    stream.SetReadPosition(0);
    return profile.ParseExtended(stream);
}

// Touches every value a getter hands out, so the sanitizers see each one.
double Sum(const dng_camera_profile& p) {
    double sum = p.CalibrationIlluminant1() + p.CalibrationIlluminant2() + p.EmbedPolicy() + p.HueSatMapEncoding() +
                 p.LookTableEncoding() + p.DefaultBlackRender() + p.BaselineExposureOffset().As_real64() +
                 p.Name().Length() + p.Copyright().Length() + p.ProfileCalibrationSignature().Length() +
                 p.UniqueCameraModelRestriction().Length() + p.ToneCurveIsValid();
    for (const dng_matrix* m : {&p.ColorMatrix1(), &p.ColorMatrix2(), &p.ForwardMatrix1(), &p.ForwardMatrix2(),
                                &p.ReductionMatrix1(), &p.ReductionMatrix2()})
        for (uint32 r = 0; r < m->Rows(); ++r)
            for (uint32 c = 0; c < m->Cols(); ++c) sum += (*m)[r][c];
    for (const dng_hue_sat_map* map : {&p.HueSatDeltas1(), &p.HueSatDeltas2(), &p.LookTable()}) {
        sum += map->IsValid();
        for (real32 v : map->Deltas()) sum += v;
    }
    for (real32 v : p.ToneCurve()) sum += v;
    return sum;
}

bool SameMatrix(const dng_matrix& a, const dng_matrix& b) {
    if (a.Rows() != b.Rows() || a.Cols() != b.Cols()) return false;
    for (uint32 r = 0; r < a.Rows(); ++r)
        for (uint32 c = 0; c < a.Cols(); ++c) {
            const double x = a[r][c], y = b[r][c];
            // Written again as signed rationals: as near as those come.
            if (!(std::fabs(x - y) <= 1e-4 * (1.0 + std::fabs(x)))) return false;
        }
    return true;
}

}  // namespace

int FuzzDcp(const uint8_t* data, size_t size) {
    try {
        dng_camera_profile profile;
        if (!Parse(data, size, profile)) return 0;
        volatile double sink = Sum(profile);
        (void)sink;
        if (!profile.IsValid(3)) return 0;
        dng_memory_stream out(DefaultMemoryAllocator());
        tiff_dng_extended_color_profile(profile).Put(out, true);
        out.Flush();
        std::vector<uint8> bytes(size_t(out.Length()));
        out.SetReadPosition(0);
        out.Get(bytes.data(), uint32(bytes.size()));
        dng_camera_profile again;
        FUZZ_CHECK(Parse(bytes.data(), bytes.size(), again));
        FUZZ_CHECK(again.Name() == profile.Name());
        FUZZ_CHECK(again.CalibrationIlluminant1() == profile.CalibrationIlluminant1());
        FUZZ_CHECK(SameMatrix(again.ColorMatrix1(), profile.ColorMatrix1()));
        FUZZ_CHECK(SameMatrix(again.ForwardMatrix1(), profile.ForwardMatrix1()));
        // The second illuminant's values are written with its colour matrix.
        if (profile.ColorMatrix2().NotEmpty()) {
            FUZZ_CHECK(again.CalibrationIlluminant2() == profile.CalibrationIlluminant2());
            FUZZ_CHECK(SameMatrix(again.ColorMatrix2(), profile.ColorMatrix2()));
            FUZZ_CHECK(SameMatrix(again.ForwardMatrix2(), profile.ForwardMatrix2()));
        }
    } catch (const dng_exception&) {
        // A refusal: the profile is not used.
    }
    return 0;
}
