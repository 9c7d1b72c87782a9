// Opcodes: their bytes against the opcode-list format, versions, warp
// validity, and the vignette correction applied in place.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_image.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_opcodes.h"

namespace {

struct BigEndianBytes {
    std::vector<uint8> b;
    void U32(uint32 x) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8(x >> s));
    }
    void F64(double x) {
        const uint64 u = std::bit_cast<uint64>(x);
        for (int s = 56; s >= 0; s -= 8) b.push_back(uint8(u >> s));
    }
};

std::vector<uint8> Bytes(const dng_memory_block& m) {
    return std::vector<uint8>(m.Buffer_uint8(), m.Buffer_uint8() + m.LogicalSize());
}

dng_warp_params_rectilinear ThreePlaneWarp() {
    dng_vector rad[3], tan[3];
    for (uint32 p = 0; p < 3; ++p) {
        rad[p] = dng_vector(4);
        tan[p] = dng_vector(2);
        for (uint32 i = 0; i < 4; ++i) rad[p][i] = (i == 0 ? 1.0 : 0.0) + 0.01 * (p + 1) * i;
        tan[p][0] = -0.001 * p;
        tan[p][1] = 0.002 * p;
    }
    return dng_warp_params_rectilinear(3, rad, tan, dng_point_real64(0.45, 0.55));
}

TEST(DngOpcodes, SpooledBytesFollowTheListFormat) {
    dng_host host;
    dng_opcode_list list;
    const dng_vignette_radial_params vp({0.1, -0.2, 0.3, 0.0, 0.05}, dng_point_real64(0.4, 0.6));
    list.Append(std::make_unique<dng_opcode_FixVignetteRadial>(vp, dng_opcode::kFlag_Optional));
    const dng_warp_params_rectilinear wp = ThreePlaneWarp();
    list.Append(std::make_unique<dng_opcode_WarpRectilinear>(wp, dng_opcode::kFlag_None));

    BigEndianBytes e;
    e.U32(2);           // opcodes in the list
    e.U32(3);           // FixVignetteRadial
    e.U32(0x01030000);  // 1.3.0.0
    e.U32(1);           // optional
    e.U32(7 * 8);
    for (double k : {0.1, -0.2, 0.3, 0.0, 0.05}) e.F64(k);
    e.F64(0.6);  // cx, horizontal
    e.F64(0.4);  // cy, vertical
    e.U32(1);    // WarpRectilinear
    e.U32(0x01030000);
    e.U32(0);
    e.U32(4 + 3 * 6 * 8 + 2 * 8);
    e.U32(3);
    for (uint32 p = 0; p < 3; ++p) {
        for (uint32 i = 0; i < 4; ++i) e.F64(wp.fRadParams[p][i]);
        e.F64(wp.fTanParams[p][0]);
        e.F64(wp.fTanParams[p][1]);
    }
    e.F64(0.55);
    e.F64(0.45);
    const auto spooled = list.Spool(host);
    ASSERT_NE(spooled, nullptr);
    EXPECT_EQ(Bytes(*spooled), e.b);
    EXPECT_EQ(dng_opcode_list().Spool(host), nullptr);
}

TEST(DngOpcodes, MinVersionCountsNonOptionalOpcodesWhenAsked) {
    struct Case {
        std::vector<uint32> flags;
        uint32 any, nonOptional;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{dng_opcode::kFlag_Optional}, dngVersion_1_3_0_0, 0},
        {{dng_opcode::kFlag_None}, dngVersion_1_3_0_0, dngVersion_1_3_0_0},
        {{dng_opcode::kFlag_Optional, dng_opcode::kFlag_SkipIfPreview}, dngVersion_1_3_0_0, dngVersion_1_3_0_0},
    };
    for (const Case& c : cases) {
        dng_opcode_list list;
        for (uint32 f : c.flags)
            list.Append(std::make_unique<dng_opcode_FixVignetteRadial>(dng_vignette_radial_params(), f));
        EXPECT_EQ(list.MinVersion(false), c.any);
        EXPECT_EQ(list.MinVersion(true), c.nonOptional);
        EXPECT_EQ(list.IsEmpty(), c.flags.empty());
    }
}

TEST(DngWarpParams, Validity) {
    dng_warp_params_rectilinear w = ThreePlaneWarp();
    EXPECT_TRUE(w.IsValid());
    for (uint32 planes : {0u, 5u}) {
        dng_warp_params_rectilinear bad = w;
        bad.fPlanes = planes;
        EXPECT_FALSE(bad.IsValid()) << planes;
    }
    dng_warp_params_rectilinear offCentre = w;
    offCentre.fCenter = dng_point_real64(1.5, 0.5);
    EXPECT_FALSE(offCentre.IsValid());
    dng_warp_params_rectilinear shortVector = w;
    shortVector.fRadParams[1] = dng_vector(3);
    EXPECT_FALSE(shortVector.IsValid());
    EXPECT_THROW(dng_opcode_WarpRectilinear(shortVector, 0), dng_exception);

    // The identity answers the no-op queries and maps radii onto themselves.
    dng_vector rad[1] = {dng_vector(4)}, tan[1] = {dng_vector(2)};
    rad[0][0] = 1.0;
    dng_warp_params_rectilinear identity(1, rad, tan, dng_point_real64(0.5, 0.5));
    EXPECT_TRUE(identity.IsNOPAll());
    EXPECT_FALSE(w.IsRadNOPAll());
    EXPECT_NEAR(w.EvaluateInverse(1, w.Evaluate(1, 0.7)), 0.7, 1e-9);
}

TEST(DngOpcodes, FixVignetteRadialInPlace) {
    const dng_rect bounds(0, 0, 41, 61);
    dng_host host;
    auto negative = host.Make_dng_negative();
    for (uint16 level : {20000, 60000}) {
        dng_simple_image image(bounds, 3, ttShort, DefaultMemoryAllocator());
        for (int32 r = 0; r < 41; ++r)
            for (int32 c = 0; c < 61; ++c)
                for (uint32 p = 0; p < 3; ++p) *image.Buffer().DirtyPixel_uint16(r, c, p) = level;
        const std::vector<real64> k = {0.3, 0.1, 0.0, 0.02, 0.0};
        dng_opcode_FixVignetteRadial op(dng_vignette_radial_params(k, dng_point_real64(0.5, 0.5)), 0);
        const uint32 type = op.BufferPixelType(image.PixelType());
        const dng_point tile(16, 16);
        op.Prepare(*negative, 1, tile, bounds, 3, type, DefaultMemoryAllocator());
        std::vector<uint8> memory(ComputeBufferSize(type, tile, 3));
        for (int32 t = 0; t < 41; t += 16)
            for (int32 l = 0; l < 61; l += 16) {
                const dng_rect area = dng_rect(t, l, t + 16, l + 16) & bounds;
                dng_pixel_buffer b(area, 0, 3, type, pcRowInterleavedAlign16, memory.data());
                image.Get(b);
                op.ProcessArea(*negative, 0, b, area, bounds);
                image.Put(b);
            }
        const double m = std::hypot(20.0, 30.0);  // centre (20, 30) to the farthest pixel
        for (int32 r = 0; r < 41; ++r)
            for (int32 c = 0; c < 61; ++c) {
                const double r2 = ((r - 20.0) * (r - 20.0) + (c - 30.0) * (c - 30.0)) / (m * m);
                const double gain = 1 + k[0] * r2 + k[1] * r2 * r2 + k[3] * r2 * r2 * r2 * r2;
                const double expected = std::min(65535.0, level * gain);
                for (uint32 p = 0; p < 3; ++p) {
                    const uint16 v = *image.Buffer().ConstPixel_uint16(r, c, p);
                    ASSERT_NEAR(v, expected, 1.0) << r << "," << c;
                    // Equal radii, equal gains: the mirrored pixels agree exactly.
                    ASSERT_EQ(v, *image.Buffer().ConstPixel_uint16(40 - r, 60 - c, p));
                }
            }
        if (level == 60000) {
            EXPECT_EQ(*image.Buffer().ConstPixel_uint16(0, 0, 0), 65535);
        }
    }
}

}  // namespace
