// Writes Canon lens-correction records of every layout from a generating
// model, with exact words, and wraps them in a makernote.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// An even polynomial of the sample index i with an integer value at every
// integer i: V(i) = Σ c[j]·E_j(i), E_0 = 1 and
// E_j(i) = 2·i²(i² − 1)(i² − 4)…(i² − (j − 1)²)/(2j)!.
// A table whose radii are i·step and whose words are affine in V(i) with
// integer factors holds exactly the samples of a polynomial in r.
struct IndexPolynomial {
    std::array<long long, 6> c{};

    long long At(long long i) const;
    // Coefficients of r⁰, r², …, r¹⁰ of V(lambda·r).
    std::array<double, 6> InRadius(double lambda) const;
};

// The index polynomial whose beta·V(lambda·r) comes nearest to the even
// polynomial with coefficients target[m] of r^(2m), m < terms, rounding from
// the highest term down.
IndexPolynomial NearestIndexPolynomial(const double* target, int terms, double lambda, double beta);

// Radii of a table: index[k]·step.
struct RadiusGrid {
    std::vector<int> index;
    int step = 0;

    static RadiusGrid Uniform(int count, int step);
    int Count() const { return static_cast<int>(index.size()); }
    int Last() const { return index.back() * step; }
};

// Targets a record is written towards, in the form the fits produce. The
// writer stores the nearest exact words and reports in a second LensTruth the
// model those words hold exactly.
struct LensTruth {
    // Source radius r·(k0 + k1·r² + k2·r⁴ + k3·r⁶) of the distortion, before a
    // layout rescales or adjusts k0. Layouts relative to their first entry
    // need k0 = 1.
    std::array<double, 4> distortion{1, 0, 0, 0};
    // Red and blue relative to the G plane D: D·(m0 + m1·r² + …) or, when
    // shift is set, D + r·(s0 + s1·r² + …).
    bool shift = false;
    std::array<double, 4> red{1, 0, 0, 0};
    std::array<double, 4> blue{1, 0, 0, 0};
    std::array<double, 5> vignette{0, 0, 0, 0, 0};
};

// The models of a sound lens, colour planes as ratios or, with shift, as
// shifts: what the damaged and searched records start from.
LensTruth SoundLensTruth(bool shift);

// A record's bytes in one byte order. Unlisted bytes hold a filler that no
// layout reads; every stored word is checked against its type's range.
class RecordBytes {
public:
    RecordBytes(std::uint32_t size, std::uint16_t byteOrder);
    void Put16(std::uint32_t offset, long long value);
    void Put32(std::uint32_t offset, long long value);
    void PutS32(std::uint32_t offset, long long value);
    std::uint16_t Get16(std::uint32_t offset) const;
    std::uint32_t Get32(std::uint32_t offset) const;
    const std::vector<std::uint8_t>& Bytes() const { return mBytes; }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(mBytes.size()); }

private:
    void PutBytes(std::uint32_t offset, std::uint64_t value, int size);
    std::uint64_t GetBytes(std::uint32_t offset, int size) const;
    std::vector<std::uint8_t> mBytes;
    bool mBigEndian;
};

// 472 bytes: distortion pairs of 7 radii i·step with value words over sV;
// red and blue triples (8 radii i·step) with a constant magnification
// 0.9 + 0.1·value/scale; 12 vignetting pairs with levels below ref.
// The 66-byte record holds the same distortion table.
struct Record472Spec {
    std::uint16_t byteOrder = 0x4949;
    LensTruth target;
    int distortionStep = 600;
    int distortionScale = 40000;
    int aberrationStep = 500;
    int redScale = 100, blueScale = 100;
    int vignetteStep = 300;
    int vignetteReference = 60000;
};
RecordBytes WriteRecord472(const Record472Spec& spec, LensTruth* truth);
RecordBytes WriteRecord66(const Record472Spec& spec, LensTruth* truth);

// 1100, 1334 and 1500 bytes with counted tables; every table relative to its
// first value.
struct VariableTablesSpec {
    std::uint32_t byteCount = 1334;
    std::uint16_t byteOrder = 0x4949;
    bool secondLayout = false;
    std::uint32_t modelId = 0x805;  // the first layout's constants follow it
    LensTruth target;
    std::uint16_t width = 5472, height = 3648;
    RadiusGrid vignetteRadii = RadiusGrid::Uniform(16, 270);
    int vignetteFirst = 40000;
    RadiusGrid aberrationRadii = RadiusGrid::Uniform(9, 92);
    int redFirst = 20000, blueFirst = 20000;
    RadiusGrid distortionRadii = RadiusGrid::Uniform(9, 92);
    int distortionFirst = 30000;
};
RecordBytes WriteVariableTablesRecord(const VariableTablesSpec& spec, LensTruth* truth);

// 1334 and 632 bytes with six-entry tables, radii i·step for i = 0…5.
struct SixEntrySpec {
    std::uint32_t byteCount = 1334;
    std::uint16_t byteOrder = 0x4949;
    LensTruth target;
    std::uint16_t width = 5472, height = 3648;
    int vignetteStep = 800;
    int vignetteFirst = 40000;
    int aberrationStep = 800;
    int redFirst = 20000, blueFirst = 20000;
    int distortionStep = 800;
    int distortionFirst = 30000;
};
RecordBytes WriteSixEntryRecord(const SixEntrySpec& spec, LensTruth* truth);

// 968, 1004 and 1012 bytes of 32-bit words; red and blue as displacements
// (target.shift is implied).
struct Words32Spec {
    std::uint32_t byteCount = 968;
    std::uint16_t byteOrder = 0x4949;
    std::uint32_t adjustment = 0;  // A: thousandths off k0 (no such word in 1004 bytes)
    LensTruth target;
    RadiusGrid distortionRadii = RadiusGrid::Uniform(12, 1000);
    std::uint32_t distortionNumerator = 3, distortionDenominator = 200000;
    RadiusGrid aberrationRadii = RadiusGrid::Uniform(10, 1000);
    std::uint32_t aberrationNumerator = 1, aberrationDenominator = 40000;
    RadiusGrid vignetteRadii = RadiusGrid::Uniform(20, 200);
    std::uint32_t vignetteReference = 2000000000;
};
RecordBytes WriteWords32Record(const Words32Spec& spec, LensTruth* truth);

// Header positions of the 32-bit records (a is 0 where the record has no A).
struct Words32Offsets {
    std::uint32_t byteCount;
    std::uint32_t n1, a, b1, c1, p1, n2, b2, c2, p2, m, v0, p4;
};
Words32Offsets Words32OffsetsFor(std::uint32_t byteCount);

// 116 to 632 bytes with seven tables; the form follows from the form word and
// the three marks at 116 (written only where the record holds them).
enum class SmallTablesForm { kShort, kShifted, kLong };
struct SmallTablesSpec {
    std::uint32_t byteCount = 116;
    std::uint16_t byteOrder = 0x4949;
    std::uint16_t formWord = 116;
    std::array<std::uint16_t, 3> marks{15, 15, 15};
    LensTruth target;
    std::uint16_t width = 5472, height = 3648;
    double cropFactor = 1.6;  // of the body the record is read for
    // Radius grids; a grid must have as many entries as the form.
    RadiusGrid vignetteRadii = RadiusGrid::Uniform(6, 819);
    int vignetteFirst = 40000;
    RadiusGrid aberrationRadii = RadiusGrid::Uniform(6, 819);
    int redFirst = 20000, blueFirst = 20000;
    RadiusGrid distortionRadii = RadiusGrid::Uniform(6, 819);
    int distortionFirst = 30000;
};
SmallTablesForm FormOf(const SmallTablesSpec& spec);
RecordBytes WriteSmallTablesRecord(const SmallTablesSpec& spec, LensTruth* truth);

// A makernote IFD in a file: the entries in the order given, then the data of
// the lens records (each followed by its trailing bytes), all offsets from a
// TIFF base a little into the file.
class MakernoteWriter {
public:
    explicit MakernoteWriter(std::uint16_t byteOrder) : mByteOrder(byteOrder) {}
    void AddModelId(std::uint32_t id);
    // Tag 0x4015 with the record as its data; count defaults to its size.
    void AddLensRecord(const std::vector<std::uint8_t>& record, std::uint16_t type = 7, long long count = -1,
                       std::vector<std::uint8_t> trailing = {});
    void AddEntry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value);

    struct File {
        std::vector<std::uint8_t> bytes;
        std::uint64_t base;
        std::uint32_t ifdOffset;
        std::uint16_t byteOrder;
        std::vector<std::uint64_t> recordStarts;  // file offsets of the records' data
    };
    File Build() const;

private:
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
        int record;  // index into mRecords, or -1
    };
    std::uint16_t mByteOrder;
    std::vector<Entry> mEntries;
    std::vector<std::vector<std::uint8_t>> mRecords;
};
