// Value types: rectangles, rationals, safe arithmetic, strings, orientation,
// dates, matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "platform/dngsdk/dng_date_time.h"
#include "platform/dngsdk/dng_matrix.h"
#include "platform/dngsdk/dng_orientation.h"
#include "platform/dngsdk/dng_string.h"
#include "platform/dngsdk/dng_types.h"

namespace {

template <typename F>
void ExpectDngError(F&& f, int32 code, const char* message) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), code);
        EXPECT_EQ(e.Message(), message);
    }
}

TEST(DngRect, SizesAndOverflow) {
    const dng_rect r(10, 20, 14, 25);
    EXPECT_EQ(r.W(), 5u);
    EXPECT_EQ(r.H(), 4u);
    EXPECT_EQ(dng_rect(5, 5, 1, 1).W(), 0u);  // negative sizes count as 0
    EXPECT_TRUE(dng_rect(5, 5, 1, 1).IsEmpty());
    const int32 lo = std::numeric_limits<int32>::min(), hi = std::numeric_limits<int32>::max();
    ExpectDngError([&] { dng_rect(0, lo, 4, hi).W(); }, 100000, "Overflow computing rectangle width");
    ExpectDngError([&] { dng_rect(lo, 0, hi, 4).H(); }, 100000, "Overflow computing rectangle height");
    ExpectDngError([] { dng_rect(int64(-1), int64(5)); }, 100000, "Overflow in dng_rect constructor");
    EXPECT_EQ(dng_rect(int64(3), int64(7)), dng_rect(0, 0, 3, 7));
}

TEST(DngRect, Intersection) {
    EXPECT_EQ(dng_rect(0, 0, 10, 10) & dng_rect(5, -3, 20, 4), dng_rect(5, 0, 10, 4));
    EXPECT_EQ(dng_rect(0, 0, 10, 10) & dng_rect(10, 0, 20, 10), dng_rect());
}

TEST(DngRational, EncodingsSaturateAndRound) {
    struct Case {
        real64 v;
        uint32 ud;
        uint32 un;  // x × ud + 0.5 truncated, negatives 0
        int32 sd;
        int32 sn;  // half away from zero
    };
    const real64 nan = std::nan("");
    const Case cases[] = {
        {0.5, 1000000, 500000, 10000, 5000},
        {0.75, 1000000, 750000, 10000, 7500},
        {0.33333, 1000000, 333330, 10000, 3333},
        {-0.00006, 1000000, 0, 10000, -1},
        {0.00004, 1000000, 40, 10000, 0},
        {1e30, 1000000, 4294967295u, 10000, 2147483647},
        {-1e30, 1000000, 0, 10000, -2147483647 - 1},
        {nan, 1000000, 0, 10000, 0},
    };
    for (const Case& c : cases) {
        dng_urational u;
        u.Set_real64(c.v, c.ud);
        EXPECT_EQ(u.n, c.un) << c.v;
        EXPECT_EQ(u.d, c.ud);
        dng_srational s;
        s.Set_real64(c.v, c.sd);
        EXPECT_EQ(s.n, c.sn) << c.v;
    }
    EXPECT_EQ(dng_urational(5, 0).As_real64(), 0.0);
    EXPECT_EQ(dng_srational(-5, 0).As_real64(), 0.0);
    EXPECT_EQ(dng_srational(-5, 2).As_real64(), -2.5);
}

TEST(DngSafeArithmetic, OverflowThrows) {
    EXPECT_EQ(SafeUint32Mult(65535, 65537), 4294967295u);
    ExpectDngError([] { SafeUint32Mult(65536, 65536); }, 100016, "Arithmetic overflow in SafeUnsignedMult");
    ExpectDngError([] { SafeUint32Mult(3, 0x80000000u, 1); }, 100016, "Arithmetic overflow in SafeUnsignedMult");
    ExpectDngError([] { ConvertUint64ToUint32(1ull << 32); }, 100000, "Overflow in unsigned integer conversion");
}

TEST(DngString, KeepsValidUtf8AndMendsTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Canon EOS 6D", "Canon EOS 6D"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},    // valid UTF-8 stays
        {"Caf\xE9", "Caf\xC3\xA9"},        // a lone Latin-1 byte becomes its character
        {"\xC0\x80", "\xC3\x80\xC2\x80"},  // an overlong form is not UTF-8
        {"", ""},
    };
    for (const Case& c : cases) {
        dng_string s;
        s.Set_ASCII(c.in);
        EXPECT_EQ(s.Str(), c.out);
        s.Set_UTF8(c.in);
        EXPECT_EQ(s.Str(), c.out);
    }
    dng_string s;
    EXPECT_TRUE(s.IsEmpty());
    s.Set_UTF8("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(s.Length(), 5u);
    EXPECT_FALSE(s.IsASCII());
}

TEST(DngOrientation, TiffCodes) {
    for (uint32 code = 0; code <= 10; ++code) {
        const uint32 expected = (code >= 1 && code <= 8) ? code : 9;
        EXPECT_EQ(dng_orientation::TIFFtoDNG(code).GetTIFF(), expected) << code;
    }
    EXPECT_EQ(dng_orientation::Normal().GetTIFF(), 1u);
}

TEST(DngDateTime, IsoTextWithZone) {
    struct tm t {};
    t.tm_year = 118;
    t.tm_mon = 1;
    t.tm_mday = 21;
    t.tm_hour = 12;
    t.tm_min = 8;
    t.tm_sec = 56;
    t.tm_gmtoff = -(5 * 3600 + 30 * 60);
    dng_date_time_info info;
    info.SetFromLocal(t);
    EXPECT_EQ(info.Encode_ISO_8601(), "2018-02-21T12:08:56-05:30");
    t.tm_gmtoff = 3600;
    info.SetFromLocal(t);
    EXPECT_EQ(info.Encode_ISO_8601(), "2018-02-21T12:08:56+01:00");

    dng_date_time_info now;
    CurrentDateTimeAndZone(now);
    EXPECT_TRUE(std::regex_match(now.Encode_ISO_8601(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

TEST(DngMatrix, RoundsHalfAwayFromZero) {
    dng_matrix_3by3 m(0.33333, -0.00005, 0.00004, 1.23456789, -1.23455, 2.0, 0, 0, 1);
    m.Round(4);
    EXPECT_DOUBLE_EQ(m[0][0], 0.3333);
    EXPECT_DOUBLE_EQ(m[0][1], -0.0001);
    EXPECT_DOUBLE_EQ(m[0][2], 0.0);
    EXPECT_DOUBLE_EQ(m[1][0], 1.2346);
    EXPECT_DOUBLE_EQ(m[1][1], -1.2346);
    EXPECT_THROW(dng_matrix(5, 1), dng_exception);
    dng_vector v(3);
    v[0] = 0.5;
    v[1] = 2.0;
    v[2] = -1.0;
    EXPECT_EQ(v.MaxEntry(), 2.0);
    EXPECT_EQ(v.MinEntry(), -1.0);
}

}  // namespace
