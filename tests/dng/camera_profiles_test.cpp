// The embedded camera profiles and the per-model values: every model id in
// both families, every id's values against a second transcription of the
// table, the table's edge cases, and the build-time generator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dng/camera_profiles.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_stream.h"
#include "tests/dng/camera_model_table.h"
#include "tests/dng/exiftool_json.h"

namespace {

// Checks the choice of a camera profile, the per-model values and the embedded profile files
// against a hand-typed table, the DNG SDK, exiftool, the docs and a fresh run of the generator.
// Table rows are split into fields and parsed, and their step functions stay text until a test
// asks for the value at an ISO. On the program's side a choice yields values and profile bytes;
// the bytes then go into a new negative, and the values set that negative's calibration. The
// helpers report bad input as test failures and carry on, so one bad row does not hide the others.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline gives no last part when the text ends in the separator: "a|b|" yields "a" and "b",
    // and this adds the empty third. An empty text yields no parts at all.
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

// The exposure and shadow functions are kept as text because their value depends on the ISO;
// StepAt resolves them. Both own fields are empty for a model without its own profile, and calR
// and calB mean something only when calibrated is set.
struct ModelRow {
    uint32_t id = 0;
    std::string ownName, ownCamera, adobeName, exposure, shadow;
    int32_t sharpness = 0, noise = 0;
    bool calibrated = false;
    float calR = 0, calB = 0;
};

// A malformed row is reported with ADD_FAILURE, since the fatal assertions of googletest cannot be
// used in a function that returns a value. What was read so far is returned; with a wrong field
// count that is a row of id 0, which the comparison of the model lists then reports too.
ModelRow ParseRow(const std::string& text) {
    const std::vector<std::string> f = Split(text, '|');
    ModelRow r;
    if (f.size() != 9u) {
        ADD_FAILURE() << "a row of 9 fields: " << text;
        return r;
    }
    // Base 16 accepts the "0x" prefix. The parse has to be unsigned: ids such as 0x80000453 lie
    // beyond the range of a signed 32-bit integer.
    r.id = uint32_t(std::stoul(f[0], nullptr, 16));
    r.ownName = f[1];
    r.ownCamera = f[2];
    r.adobeName = f[3];
    r.exposure = f[4];
    r.shadow = f[5];
    r.sharpness = std::stoi(f[6]);
    r.noise = std::stoi(f[7]);
    if (f[8] != "-") {
        const std::vector<std::string> c = Split(f[8], ',');
        if (c.size() != 2u) {
            ADD_FAILURE() << "a calibration of 2 values: " << text;
            return r;
        }
        // Set only once both values are known to be there. They are read as float because the test
        // of the values compares them with EXPECT_EQ, which allows no tolerance.
        r.calibrated = true;
        r.calR = std::stof(c[0]);
        r.calB = std::stof(c[1]);
    }
    return r;
}

// The table is parsed anew at each call, so a malformed row fails each test that asks for the
// rows, not just the first.
std::vector<ModelRow> Rows() {
    std::vector<ModelRow> rows;
    for (const char* text : kModelTableRows) rows.push_back(ParseRow(text));
    return rows;
}

// The value of a step function of the table's notation at an ISO; "" when the
// range says "-" (or the whole function is "-").
std::string StepAt(const std::string& function, uint32_t iso) {
    // This test has to come before the next one: "-" holds no colon either and would be returned
    // as if it were a value.
    if (function == "-") return "";
    if (function.find(':') == std::string::npos) return function;
    for (const std::string& range : Split(function, ';')) {
        const size_t colon = range.find(':');
        // Cutting at the colon first keeps a minus sign in the value from being taken for a range:
        // "<101:-0.34" becomes "<101" and "-0.34", so a hyphen left in the first part can only
        // join two bounds.
        const std::string when = range.substr(0, colon), value = range.substr(colon + 1);
        bool in = false;
        if (when.rfind(">=", 0) == 0) {
            in = iso >= std::stoul(when.substr(2));
        } else if (when[0] == '<') {
            in = iso < std::stoul(when.substr(1));
        } else if (when.find('-') != std::string::npos) {
            // Both bounds belong to the range: "101-159" holds 101 and 159, while 160 falls
            // through to the next range, which for model 0x80000435 is the single ISO "160" with
            // its own value.
            const std::vector<std::string> ab = Split(when, '-');
            in = iso >= std::stoul(ab[0]) && iso <= std::stoul(ab[1]);
        } else {
            in = iso == std::stoul(when);
        }
        // The first range that fits wins. For 0x80000250 at ISO 6400 the shadow function skips
        // "<101" and meets ">=101:-", so the result is "", which the caller reads as no
        // ShadowScale.
        if (in) return value == "-" ? "" : value;
    }
    // Reached only when the ranges leave a gap at this ISO. For an exposure the empty result would
    // also make the caller's std::stod throw.
    ADD_FAILURE() << "no range of " << function << " holds ISO " << iso;
    return "";
}

// Upper-case digits without leading zeros, as in "0x412". The generator test builds the names of
// the generator's profile files from this text, so another format would no longer find them.
std::string Hex(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", id);
    return text;
}

// The bytes are copied out of the stream, so they outlive it and can be parsed or added to a
// negative several times. They are empty when nothing was written.
struct Choice {
    CameraProfileValues values;
    std::vector<uint8_t> bytes;
};

// Runs the program's choice into a fresh memory stream, so no bytes of an earlier choice can be
// left over.
Choice Choose(const char* make, uint32_t id, uint32_t iso, int32_t type) {
    dng_memory_stream stream(DefaultMemoryAllocator(), nullptr, 64 * 1024);
    Choice c;
    c.values = ChooseCameraProfile(make, id, iso, type, stream);
    // The choice must leave the stream at its start: the Get below reads from the current position
    // without seeking.
    EXPECT_EQ(stream.Position(), 0u);
    const uint64 length = stream.Length();
    c.bytes.resize(size_t(length));
    // Skipped for an empty stream, where the vector's data pointer may be null.
    if (length) stream.Get(c.bytes.data(), uint32(length));
    return c;
}

// The profile a negative ends up with from a choice, and the result.
struct Added {
    StatusCode status;
    // Made before the profile is added, so it is there even when status reports an error and a
    // test can check that it took no profile. The host passed to AddProfile has to outlive it.
    std::unique_ptr<dng_negative> negative;
};

// Goes through the program's AddCameraProfile with a negative of its own per call, so the profile
// count and the as-shot name come from this one choice. Empty bytes make an empty stream, the case
// of a model without a profile.
Added AddProfile(dng_host& host, const std::vector<uint8_t>& bytes) {
    dng_memory_stream stream(DefaultMemoryAllocator(), nullptr, 64 * 1024);
    if (!bytes.empty()) stream.Put(bytes.data(), uint32(bytes.size()));
    stream.Flush();
    // Put leaves the position behind the last byte; without going back to 0 a read from the
    // current position would find nothing.
    stream.SetReadPosition(0);
    Added a;
    a.negative = host.Make_dng_negative();
    a.negative->Initialize();
    a.status = AddCameraProfile(*a.negative, stream);
    return a;
}

// Reads the bytes with the SDK's own parser and not through AddCameraProfile, so a test can tell
// what the stored file says from what the program changes when it adds the profile.
dng_camera_profile ParseFile(const std::vector<uint8_t>& bytes) {
    dng_memory_stream stream(DefaultMemoryAllocator());
    stream.Put(bytes.data(), uint32(bytes.size()));
    stream.Flush();
    stream.SetReadPosition(0);
    dng_camera_profile p;
    EXPECT_TRUE(p.ParseExtended(stream));
    return p;
}

// Compares in both directions by counting ids and crossing them off.
TEST(CameraProfilesTest, TheTwoTranscriptionsListTheSameModels) {
    std::map<uint32_t, int> seen;
    for (const ModelRow& r : Rows()) seen[r.id] += 1;
    for (size_t i = 0; i < kCameraModelRecordCount; ++i) {
        const uint32_t id = kCameraModelRecords[i].modelId;
        // Looking up an unknown id inserts it with 0, so a missing row shows as 0 and a doubled
        // one as 2. An id that the program lists twice also shows as 0 the second time, as it was
        // erased after the first.
        EXPECT_EQ(seen[id], 1) << Hex(id);
        seen.erase(id);
        ASSERT_NE(FindCameraProfileFiles(id), nullptr) << Hex(id);
    }
    // The message is evaluated only when the check fails, so begin() is never read from an empty
    // map.
    EXPECT_TRUE(seen.empty()) << "ids the program does not know, first " << Hex(seen.begin()->first);
}

// Reads each profile three ways: as the stored file, as the negative takes it, and last with
// exiftool, a reader independent of the SDK.
TEST(CameraProfilesTest, EveryModelGetsItsProfileInBothFamilies) {
    ScratchDir dir;
    dng_host host;
    std::map<std::string, std::string> expectedNames;  // file -> ProfileName
    std::map<std::string, dng_matrix> expectedMatrix2;
    for (const ModelRow& row : Rows()) {
        for (int32_t type : {0, 1}) {
            SCOPED_TRACE(Hex(row.id) + " type " + std::to_string(type));
            const Choice c = Choose("Canon", row.id, 100, type);
            ASSERT_GE(c.bytes.size(), 8u);
            // "II" marks little-endian order, and the four bytes after "IIRC" give the offset of
            // the first directory, here 8, right behind the header. The tag test below relies on
            // both.
            EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.begin() + 4), "IIRC");
            EXPECT_EQ(c.bytes[4] | c.bytes[5] << 8 | c.bytes[6] << 16 | c.bytes[7] << 24, 8);

            // The file as stored.
            const bool own = type == 1 && !row.ownName.empty();
            const dng_camera_profile file = ParseFile(c.bytes);
            // Type 1 falls back to the Adobe profile for a model without its own, such as 0x805,
            // so both types then expect the same name.
            EXPECT_EQ(file.Name().Str(), own ? row.ownName : row.adobeName);
            EXPECT_EQ(file.UniqueCameraModelRestriction().Str(), own ? row.ownCamera : "");
            // Stored own profiles carry no calibration signature, yet the negative's copy below
            // must say "com.adobe". In DNG a camera calibration applies only when its signature
            // matches the profile's, and SetCameraCalibration signs with that same text.
            EXPECT_EQ(file.ProfileCalibrationSignature().Str(), own ? "" : "com.adobe");
            // In the DNG standard 0 allows the profile to be copied freely and 1 allows it to be
            // embedded only in a file that uses it.
            EXPECT_EQ(file.EmbedPolicy(), own ? 1u : 0u);
            // 17 is standard light A and 21 is D65 in the EXIF list of light sources; the first
            // matrix of each kind belongs to the former, the second to the latter.
            EXPECT_EQ(file.CalibrationIlluminant1(), 17u);
            EXPECT_EQ(file.CalibrationIlluminant2(), 21u);
            for (const dng_matrix* m :
                 {&file.ColorMatrix1(), &file.ColorMatrix2(), &file.ForwardMatrix1(), &file.ForwardMatrix2()}) {
                EXPECT_EQ(m->Rows(), 3u);
                EXPECT_EQ(m->Cols(), 3u);
            }

            // The profile the negative takes.
            const Added added = AddProfile(host, c.bytes);
            ASSERT_EQ(added.status, 0);
            // Fatal, because the next line takes profile 0 by reference.
            ASSERT_EQ(added.negative->ProfileCount(), 1u);
            const dng_camera_profile& p = added.negative->ProfileByIndex(0);
            EXPECT_TRUE(p.IsValid(3));
            EXPECT_EQ(p.Name().Str(), file.Name().Str());
            EXPECT_EQ(p.ProfileCalibrationSignature().Str(), "com.adobe");
            EXPECT_EQ(added.negative->AsShotProfileName().Str(), file.Name().Str());

            // Id and type together make the name unique, as in "0x412-1.dcp"; it is also the key
            // by which exiftool's lines are matched to the expected values.
            const std::string name = Hex(row.id) + "-" + std::to_string(type) + ".dcp";
            dir.Write(name, c.bytes);
            expectedNames[name] = file.Name().Str();
            expectedMatrix2[name] = file.ColorMatrix2();
        }
    }

    // Placed after the SDK checks so that they run without the tool as well; the skip leaves out
    // only the comparison below.
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    // With -T each file gives one line of tab-separated columns in the order asked for, and -n
    // prints plain numbers instead of converted text.
    const std::string out =
        RunCommand("cd '" + dir.Path() + "' && exiftool -q -T -n -FileName -ProfileName -ColorMatrix2 *.dcp");
    std::map<std::string, std::vector<std::string>> read;
    for (const std::string& line : Split(out, '\n'))
        if (!line.empty()) {
            const std::vector<std::string> f = Split(line, '\t');
            // A line with another number of columns is dropped here and then shows up as a wrong
            // count in the assertion below.
            if (f.size() == 3) read[f[0]] = {f[1], f[2]};
        }
    ASSERT_EQ(read.size(), expectedNames.size());
    for (const auto& [file, name] : expectedNames) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(read.count(file));
        EXPECT_EQ(read[file][0], name);
        const std::vector<std::string> numbers = Split(read[file][1], ' ');
        ASSERT_EQ(numbers.size(), 9u);
        // The nine numbers come row by row, so number 5 is row 1, column 2. The tolerance is half
        // a step of the fourth decimal.
        for (uint32 i = 0; i < 9; ++i) EXPECT_NEAR(std::stod(numbers[i]), expectedMatrix2[file][i / 3][i % 3], 5e-5);
    }
}

// Fetches the values for each row at two ISOs and then applies them to a bare negative; no profile
// is needed for the calibration.
TEST(CameraProfilesTest, EveryModelsValuesAtIso100And6400) {
    dng_host host;
    // Stand for the image's own red, green and blue multipliers, by which the table's calibration
    // is divided.
    const float context[3] = {1.9f, 1.0f, 1.6f};
    for (const ModelRow& row : Rows()) {
        for (uint32_t iso : {100u, 6400u}) {
            SCOPED_TRACE(Hex(row.id) + " ISO " + std::to_string(iso));
            const CameraProfileValues v = Choose("Canon", row.id, iso, 1).values;
            EXPECT_DOUBLE_EQ(v.mBaselineExposure, std::stod(StepAt(row.exposure, iso)));
            const std::string shadow = StepAt(row.shadow, iso);
            EXPECT_EQ(v.mShadowScaleNumerator, shadow.empty() ? 0u : uint32_t(std::stoul(shadow)));
            // The scale is a fraction over 2^30: 770070937 over 1073741824 is about 0.717. A model
            // without one has 0 in both parts, so the denominator is checked too.
            EXPECT_EQ(v.mShadowScaleDenominator, shadow.empty() ? 0u : 1u << 30);
            EXPECT_EQ(v.mSharpness, row.sharpness);
            EXPECT_EQ(v.mNoise, row.noise);

            auto negative = host.Make_dng_negative();
            SetCameraCalibration(*negative, v, context);
            EXPECT_EQ(negative->CameraCalibration1().NotEmpty(), row.calibrated);
            EXPECT_EQ(negative->CameraCalibration2().NotEmpty(), row.calibrated);
            EXPECT_EQ(negative->CameraCalibrationSignature().Str(), row.calibrated ? "com.adobe" : "");
            if (row.calibrated) {
                EXPECT_EQ(v.mCalibrationR, row.calR);
                EXPECT_EQ(v.mCalibrationB, row.calB);
                const dng_matrix& m = negative->CameraCalibration1();
                // For 0x412, 1.50390863 / 1.9 gives 0.79153, rounded to 0.7915, and blue
                // 1.28317189 / 1.6 gives 0.80198, rounded to 0.8020. The division is done in float
                // and widened before the rounding.
                EXPECT_DOUBLE_EQ(m[0][0], RoundToDecimals(double(row.calR / context[0]), 4));
                EXPECT_DOUBLE_EQ(m[1][1], 1.0);
                EXPECT_DOUBLE_EQ(m[2][2], RoundToDecimals(double(row.calB / context[2]), 4));
                EXPECT_DOUBLE_EQ(m[0][1], 0.0);
            }
        }
    }
}

// Takes each case through the choice, the adding of the profile and the calibration. The last two
// fail independently: a bad multiplier drops the calibration but keeps the profile and the
// exposure.
TEST(CameraProfilesTest, EdgeCasesOfTheTable) {
    struct Case {
        const char* what;
        const char* make;
        uint32_t id;
        uint32_t iso;
        int32_t type;
        // Given per case because some cases spoil a single multiplier: red 1e-39 turns 1.97652268
        // into about 2e39, beyond the largest float, so the quotient is infinite and no
        // calibration may be set.
        float context[3];
        // What AddCameraProfile returns: 0 when a profile was added, -1193 in the two cases where
        // the model or the make has none.
        StatusCode status;
        const char* profile;
        double exposure;
        uint32_t shadow;  // numerator over 2^30; 0 none
        bool calibrated;
    };
    const float c[3] = {1.9f, 1.0f, 1.6f};
    const char* const k6DOwn = "Zandrith Standard v2 (Canon 6D)";
    const char* const k850D = "Zandrith Standard v2 (Canon 850D)";
    // The ISO cases sit on both sides of a step, such as 99 and 100 or 6400 and 6401, where a "<"
    // typed for "<=" would show. The make is matched in other spellings too ("CANON INC.",
    // "canon"), and types 2 and 3 act as 0 and 1.
    const Case cases[] = {
        {"6D below ISO 100", "Canon", 0x80000302, 99, 1, {c[0], c[1], c[2]}, 0, k6DOwn, -0.75, 0, true},
        {"6D at ISO 100", "Canon", 0x80000302, 100, 1, {c[0], c[1], c[2]}, 0, k6DOwn, 0.25, 0, true},
        {"6D at ISO 51199", "Canon", 0x80000302, 51199, 1, {c[0], c[1], c[2]}, 0, k6DOwn, 0.25, 0, true},
        {"6D at ISO 51200", "Canon", 0x80000302, 51200, 1, {c[0], c[1], c[2]}, 0, k6DOwn, 0.36, 0, true},
        {"850D at ISO 160", "Canon", 0x80000435, 160, 1, {c[0], c[1], c[2]}, 0, k850D, -0.62, 697265047, true},
        {"850D at ISO 320", "Canon", 0x80000435, 320, 1, {c[0], c[1], c[2]}, 0, k850D, -0.71, 655160533, true},
        {"850D at ISO 161", "Canon", 0x80000435, 161, 1, {c[0], c[1], c[2]}, 0, k850D, -0.15, 971066008, true},
        {"850D at ISO 321", "Canon", 0x80000435, 321, 1, {c[0], c[1], c[2]}, 0, k850D, -0.16, 959590388, true},
        {"5D Mark IV at ISO 200",
         "Canon",
         0x80000349,
         200,
         1,
         {c[0], c[1], c[2]},
         0,
         "Zandrith Standard v2 (Canon 5D Mark IV) -B noWP",
         0.18,
         1020087672,
         true},
        {"G15 at ISO 6400", "Canon", 0x3330000, 6400, 1, {c[0], c[1], c[2]}, 0, "Adobe Standard", -0.75, 0, true},
        {"G15 at ISO 6401", "Canon", 0x3330000, 6401, 1, {c[0], c[1], c[2]}, 0, "Adobe Standard", 0.25, 0, true},
        {"1500D has no calibration",
         "Canon",
         0x80000432,
         800,
         1,
         {c[0], c[1], c[2]},
         0,
         "Zandrith Standard v2 (Canon 1500D)",
         0.23,
         1056888647,
         false},
        {"600D has no own profile",
         "Canon",
         0x80000286,
         100,
         1,
         {c[0], c[1], c[2]},
         0,
         "Adobe Standard",
         -0.34,
         848166507,
         true},
        {"type 3 is type 1",
         "Canon",
         0x80000285,
         100,
         3,
         {c[0], c[1], c[2]},
         0,
         "Zandrith Standard v2 (Canon 5D Mark III) wp02 wB 0R",
         0.25,
         0,
         true},
        {"type 2 is Adobe",
         "CANON INC.",
         0x412,
         100,
         2,
         {c[0], c[1], c[2]},
         0,
         "Adobe Standard",
         0.02,
         770070937,
         true},
        {"EOS R, Adobe family",
         "canon",
         0x80000424,
         100,
         0,
         {c[0], c[1], c[2]},
         0,
         "Adobe Standard v2",
         0.38,
         987880541,
         true},
        {"context blue multiplier 0", "Canon", 0x80000302, 100, 1, {1.9f, 1.0f, 0.0f}, 0, k6DOwn, 0.25, 0, false},
        {"a quotient beyond the encoding", "Canon", 0x80000302, 100, 1, {1.9f, 1e-7f, 1.6f}, 0, k6DOwn, 0.25, 0, false},
        {"a quotient that is not finite", "Canon", 0x80000302, 100, 1, {1e-39f, 1.0f, 1.6f}, 0, k6DOwn, 0.25, 0, false},
        {"a context multiplier that is not a number",
         "Canon",
         0x80000302,
         100,
         1,
         {1.9f, NAN, 1.6f},
         0,
         k6DOwn,
         0.25,
         0,
         false},
        {"model 0x80000288", "Canon", 0x80000288, 100, 1, {c[0], c[1], c[2]}, -1193, "", 0.0, 0, false},
        {"a make other than Canon", "Nikon", 0x80000302, 100, 1, {c[0], c[1], c[2]}, -1193, "", 0.0, 0, false},
    };
    dng_host host;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Choice choice = Choose(k.make, k.id, k.iso, k.type);
        const Added added = AddProfile(host, choice.bytes);
        EXPECT_EQ(added.status, k.status);
        if (k.status == 0)
            EXPECT_EQ(added.negative->AsShotProfileName().Str(), k.profile);
        else
            EXPECT_EQ(added.negative->ProfileCount(), 0u);
        EXPECT_DOUBLE_EQ(choice.values.mBaselineExposure, k.exposure);
        EXPECT_EQ(choice.values.mShadowScaleNumerator, k.shadow);
        // Also called when no profile was added: the values then hold no calibration, and the
        // negative must stay without matrix and signature.
        SetCameraCalibration(*added.negative, choice.values, k.context);
        EXPECT_EQ(added.negative->CameraCalibration1().NotEmpty(), k.calibrated);
        EXPECT_EQ(added.negative->CameraCalibrationSignature().NotEmpty(), k.calibrated);
    }
    // An unknown id keeps the defaults of a model that sets nothing.
    const CameraProfileValues d = Choose("Canon", 0x80000288, 100, 1).values;
    EXPECT_EQ(d.mSharpness, 133);
    EXPECT_EQ(d.mNoise, 100);
    EXPECT_EQ(d.mShadowScaleDenominator, 0u);
    EXPECT_EQ(d.mCalibrationR, 0.0f);
}

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// content before they compare two results.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The docs name the profile tags the embedded profiles lack (the camera
// maker's data, which is not to be had here); no profile of either family
// carries one of them, nor the table sizes that go with them.
TEST(CameraProfilesTest, NoProfileCarriesTheTagsTheDocsCallAbsent) {
    const std::string doc = ReadAll(ZANDRITH_DNG_OUTPUT_DOC);
    const size_t about = doc.find("The embedded camera profiles");
    ASSERT_NE(about, std::string::npos) << "docs/dng-output.md says nothing of the profiles' tags";
    const size_t none = doc.find("none of the", about);
    ASSERT_NE(none, std::string::npos);
    // The sentence ends at the first period after "none of the", so the tag names must stand
    // before any period. Without a period, substr runs to the end of the document.
    const std::string sentence = doc.substr(none, doc.find('.', none) - none);
    const std::map<std::string, uint16_t> codes = {{"ProfileHueSatMapData1", 50938},
                                                   {"ProfileHueSatMapData2", 50939},
                                                   {"ProfileToneCurve", 50940},
                                                   {"ProfileLookTableData", 50982}};
    // These two are checked in the profiles but not looked for in the docs; the four documented
    // codes join them in the loop below.
    std::vector<uint16_t> absent = {50937, 50981};  // the hue/saturation and look table sizes
    for (const auto& [name, code] : codes) {
        // "ProfileHueSatMapData1/2" names both maps.
        const std::string stem = name.back() == '1' || name.back() == '2' ? name.substr(0, name.size() - 1) : name;
        // For "ProfileHueSatMapData2" the stem is "ProfileHueSatMapData", so
        // "ProfileHueSatMapData1/2" counts. A name without a final digit equals its stem and has
        // to appear in full.
        const bool named = sentence.find(name) != std::string::npos ||
                           (stem != name && sentence.find(stem + "1/2") != std::string::npos);
        EXPECT_TRUE(named) << name << " is not among the absent tags: " << sentence;
        // Added even when the docs fail to name the tag, so the profiles are still searched for
        // it.
        absent.push_back(code);
    }
    for (size_t i = 0; i < kCameraProfileFileCount; ++i) {
        const CameraProfileFiles& f = kCameraProfileFiles[i];
        for (const bool own : {true, false}) {
            const EmbeddedCameraProfile& file = own ? f.mOwn : f.mAdobe;
            // A null pointer means that the model has no profile of this family.
            if (!file.mData) continue;
            SCOPED_TRACE(Hex(f.mModelId) + (own ? " own" : " Adobe"));
            // Puts two bytes together low byte first, in keeping with the "II" header; it does no
            // bounds check, so the sizes are asserted before it is used.
            auto u16 = [&](uint32_t at) { return uint16_t(file.mData[at] | file.mData[at + 1] << 8); };
            ASSERT_GE(file.mSize, 10u);
            const uint32_t count = u16(8);
            // The directory is a two-byte count at offset 8 followed by 12-byte entries, each
            // starting with its tag. With 20 entries it ends at 10 + 240 = 250, which must lie
            // within the data.
            ASSERT_LE(10 + 12 * count, file.mSize);
            for (uint32_t e = 0; e < count; ++e) {
                const uint16_t tag = u16(10 + 12 * e);
                EXPECT_EQ(std::count(absent.begin(), absent.end(), tag), 0) << "tag " << tag;
            }
        }
    }
}

// Two runs of the generator write the same bytes, and the profiles compiled
// into the program are those bytes.
TEST(CameraProfilesTest, TheGeneratorIsRepeatable) {
    ScratchDir dir;
    // Each run gets a folder of its own, so the second cannot overwrite the files it is compared
    // with.
    for (const char* run : {"a", "b"}) {
        const std::string folder = dir.Path() + "/" + run;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // The generator takes the source file to write and the folder for the profiles. Its own
        // output is discarded and "echo $?" prints its exit status, so a good run reads exactly
        // "0\n".
        const std::string command = std::string("'") + CAMERA_PROFILE_GENERATOR + "' '" + folder + "/files.cpp' '" +
                                    folder + "' >/dev/null 2>&1; echo $?";
        ASSERT_EQ(RunCommand(command), "0\n") << run;
    }
    const std::string a = ReadAll(dir.Path() + "/a/files.cpp");
    // Two missing files would both read as empty and compare equal, so the first must have
    // content.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, ReadAll(dir.Path() + "/b/files.cpp"));
    for (size_t i = 0; i < kCameraProfileFileCount; ++i) {
        const CameraProfileFiles& f = kCameraProfileFiles[i];
        for (const auto& [suffix, file] : {std::pair{"-own.dcp", f.mOwn}, std::pair{"-adobe.dcp", f.mAdobe}}) {
            if (!file.mData) continue;
            const std::string name = "/" + Hex(f.mModelId) + suffix;
            const std::string bytes = ReadAll(dir.Path() + "/a" + name);
            EXPECT_EQ(bytes, ReadAll(dir.Path() + "/b" + name)) << name;
            // The length is passed because the profile is binary and may hold zero bytes. This
            // also catches a profile that neither run wrote, which the comparison of the two runs
            // alone would let pass.
            EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(file.mData), file.mSize)) << name;
        }
    }
}

}  // namespace
