// Writes every fuzz target's seeds into a folder, one folder per target, with
// the targets' leading mode bytes: the same bytes at every run. Real files
// from the shared test-data folder (the configured one unless given) are
// added when it is there.
//
//   fuzz_seeds OUTPUT_DIR [TESTDATA_DIR]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/settings_keys.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_memory.h"
#include "platform/os/user_defaults.h"
#include "platform/xmp/xmp_packet_check.h"
#include "tests/camera/lens_record_writer.h"
#include "tests/fixtures/cr2_writer.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/cr3_writer.h"
#include "tests/fixtures/ljpeg_encoder.h"
#include "tests/platform/xmp/tiff_fixture.h"
#include "tests/platform/xmp/xmp_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set once by main before any seed is written; Put and ExiftoolSidecar build their paths from it.
std::string gOut;
// Failures are counted, not thrown, so one bad seed does not stop the rest; main turns a non-zero
// count into exit code 1.
int gFailures = 0;

// Every seed ends up here. The file on disk is the mode byte followed by body, and a name used
// twice within a target overwrites the earlier seed.
void Put(const std::string& target, const std::string& name, uint8_t mode, const Bytes& body) {
    const std::string dir = gOut + "/" + target;
    // The results are ignored because the folders usually exist already; a folder that could not
    // be made shows up as a failed stream below. Only one level is made, so the parent of the
    // output folder must exist.
    mkdir(gOut.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.put(char(mode));
    out.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
    if (!out) ++gFailures;
}

// A missing or unreadable file gives empty bytes, which the callers take as "not there".
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shifts give little-endian order on any host: 18 becomes 12 00 00 00 in hex.
void PutLe32To(Bytes& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// A makernote seed: after the mode byte, the IFD's offset (little-endian),
// then the block the offsets count from.
void PutMakernote(const std::string& name, uint16_t byteOrder, uint32_t ifdOffset, const Bytes& block) {
    Bytes b;
    PutLe32To(b, ifdOffset);
    b.insert(b.end(), block.begin(), block.end());
    // Mode 1 is what FuzzMakernote reads as big-endian. The mode speaks for the block alone; the
    // offset in front of it stays little-endian either way.
    Put("makernote", name, byteOrder == 0x4d4d ? 1 : 0, b);
}

// A smooth mosaic with a little fixed noise, RGGB.
Mosaic MakeMosaic(uint32_t width, uint32_t height, int bits) {
    // Each sample is a ramp in x and y plus a step of 300 for an odd column and another for an odd
    // row, so red, green and blue sites sit at different levels. The noise adds 0 to 255, and the
    // sum is clipped to the bit depth.
    Mosaic m;
    m.width = width;
    m.height = height;
    m.samples.resize(size_t(width) * height);
    // A fixed start, so that every run gives the same mosaic.
    uint32_t state = 12345;
    const uint32_t top = (1u << bits) - 1;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // A linear congruential step that wraps at 32 bits. From 12345 the first state is
            // 3554416254, whose top byte is 211, so the first sample is 600 + 211 = 811.
            state = state * 1103515245u + 12345u;
            const uint32_t v = 600 + 40 * x + 25 * y + ((x & 1) + (y & 1)) * 300 + (state >> 24);
            // The clip matters at 12 bits: the last sample of a 96 x 64 mosaic is at least 600 +
            // 3800 + 1575 + 600 = 6575 and becomes 4095.
            m.samples[size_t(y) * width + x] = uint16_t(v > top ? top : v);
        }
    return m;
}

// ---- CR2 files and the makernotes they carry ---------------------------------

void Cr2Seeds() {
    int index = 0;
    for (const Cr2Body& body : Cr2Bodies()) {
        Cr2Spec spec = SpecForBody(body, MakeMosaic(48, 32, 14));
        const Cr2File file = WriteCr2(spec);
        const std::string name = "body_" + std::to_string(index++) + "_" + std::string(1, body.layout);
        // The name above has already moved index on, so body_0 is written with mode 1 (metadata
        // asked for), body_1 with mode 0, and so on in turn.
        Put("cr2", name, index % 2, file.bytes);
        // The makernote with what lies before the raw stream (its offsets
        // count from the file's start).
        Bytes head(file.bytes.begin(), file.bytes.begin() + long(file.At("stream")));
        // The block begins at the file's first byte, so the makernote's position in the file
        // serves unchanged as the IFD offset.
        PutMakernote(name, 0x4949, uint32_t(file.At("makernote")), head);
    }
    // The variants below change how the raw data is stored, not the camera, so one body serves
    // them all.
    const Cr2Body& body = Cr2Bodies()[0];
    struct Variant {
        const char* name;
        Cr2Data data;
        int bits, components, predictor, restart;
        bool sliced;
    };
    const Variant variants[] = {
        {"uncompressed16", Cr2Data::kUncompressed16, 14, 2, 1, 0, false},
        {"packed12", Cr2Data::kPacked, 12, 2, 1, 0, false},
        {"ljpeg_p6_restart", Cr2Data::kLosslessJpeg, 14, 2, 6, 48, true},
        {"ljpeg_4comp_unsliced", Cr2Data::kLosslessJpeg, 12, 4, 1, 0, false},
    };
    for (const Variant& v : variants) {
        Cr2Spec spec = SpecForBody(body, MakeMosaic(48, 32, v.bits));
        // These fields replace what SpecForBody chose. The bits must be those the mosaic was made
        // with, or samples could exceed the stored depth.
        spec.data = v.data;
        spec.bits = v.bits;
        spec.components = v.components;
        spec.predictor = v.predictor;
        spec.restartInterval = v.restart;
        spec.sliced = v.sliced;
        // Mode 1 throughout, so these also go through the metadata builder.
        Put("cr2", v.name, 1, WriteCr2(spec).bytes);
    }
}

// Colour data (makernote tag 0x4001) of every word count and version the
// parser tells apart, alone in a makernote of one entry.
void ColourDataSeeds() {
    // The count is in 16-bit words and includes the version, which is the first word of the data.
    struct Layout {
        uint32_t count;
        int16_t version;
    };
    const Layout layouts[] = {{582, 0},  {653, 0},   {796, 0},   {674, 3},   {692, 4},   {1227, 6},
                              {1346, 9}, {1312, 10}, {1313, 11}, {1316, 12}, {1560, 14}, {1602, 15},
                              {1273, 0}, {5120, 0},  {1816, 0},  {2024, 0},  {3656, 0}};
    for (const Layout& l : layouts) {
        Bytes block;
        const auto le16 = [&](uint32_t v) {
            block.push_back(uint8_t(v));
            block.push_back(uint8_t(v >> 8));
        };
        // The data starts at byte 18 because the IFD before it takes 2 bytes for the entry count,
        // 12 for the entry and 4 for the next IFD's offset. A change in the number of entries
        // moves it.
        le16(1);  // one entry: 0x4001, SHORT, count, at byte 18
        le16(0x4001);
        le16(3);
        PutLe32To(block, l.count);
        PutLe32To(block, 18);
        // The next IFD's offset; zero ends the chain.
        PutLe32To(block, 0);
        le16(uint16_t(l.version));
        // White-balance-like words, then levels, all non-zero.
        for (uint32_t i = 1; i < l.count; ++i) le16(1024 + 97 * (i % 11));
        // The block opens with its IFD, hence offset 0. The count and version together keep the
        // names apart.
        PutMakernote("colour_data_" + std::to_string(l.count) + "_v" + std::to_string(l.version), 0x4949, 0, block);
    }
}

// ---- Lens-correction records --------------------------------------------------

struct LensRecord {
    // The ending "_le" or "_be" is not just a label: LensSeeds reads the byte order back from it,
    // and the makernote is written in that order.
    std::string name;
    RecordBytes bytes;
    uint32_t modelId;
};

// Builds each record form in both byte orders: 14 records an order, 28 in all. The little-endian
// 472-byte form comes first, and LensSeeds relies on that when it puts record 0 in a CR2.
std::vector<LensRecord> LensRecords() {
    std::vector<LensRecord> out;
    // The writers report through this what they put into a record. Nothing here reads it, so one
    // object is reused for all of them.
    LensTruth truth;
    for (uint16_t order : {uint16_t(0x4949), uint16_t(0x4d4d)}) {
        const std::string o = order == 0x4d4d ? "_be" : "_le";
        Record472Spec r472;
        r472.byteOrder = order;
        r472.target.distortion = {1, -0.02, 0.004, 0};
        out.push_back({"r472" + o, WriteRecord472(r472, &truth), 0x80000250});
        // The 66 form is written from the same spec, so both carry the same target distortion.
        out.push_back({"r66" + o, WriteRecord66(r472, &truth), 0x80000250});
        for (uint32_t size : {1100u, 1334u, 1500u})
            for (bool second : {false, true}) {
                // This leaves four records an order: variable1334a, and 1100b, 1334b and 1500b of
                // the second layout.
                if (!second && size != 1334) continue;  // the first layout has one size
                VariableTablesSpec v;
                v.byteCount = size;
                v.byteOrder = order;
                v.secondLayout = second;
                v.modelId = second ? 0x80000421 : 0x805;
                out.push_back({"variable" + std::to_string(size) + (second ? "b" : "a") + o,
                               WriteVariableTablesRecord(v, &truth), v.modelId});
            }
        for (uint32_t size : {1334u, 632u}) {
            SixEntrySpec s;
            s.byteCount = size;
            s.byteOrder = order;
            out.push_back(
                {"six" + std::to_string(size) + o, WriteSixEntryRecord(s, &truth), size == 632 ? 0x412u : 0x80000250u});
        }
        for (uint32_t size : {968u, 1004u, 1012u}) {
            Words32Spec w;
            w.byteCount = size;
            w.byteOrder = order;
            out.push_back({"words32_" + std::to_string(size) + o, WriteWords32Record(w, &truth), 0x80000406});
        }
        // Size, crop factor and model id vary together, one row for each seed; the form word below
        // repeats the size.
        const struct {
            uint32_t size;
            double crop;
            uint32_t id;
        } smalls[] = {{116, 1.6, 0x80000250}, {612, 1.0, 0x80000213}, {632, 1.0, 0x80000302}};
        for (const auto& small : smalls) {
            SmallTablesSpec s;
            s.byteCount = small.size;
            s.formWord = uint16_t(small.size);
            s.cropFactor = small.crop;
            s.byteOrder = order;
            out.push_back({"small" + std::to_string(small.size) + o, WriteSmallTablesRecord(s, &truth), small.id});
        }
    }
    return out;
}

void LensSeeds() {
    for (const LensRecord& r : LensRecords()) {
        // The size test comes first because substr throws when the start lies past the end, as
        // size() - 3 would after wrapping for a shorter name.
        const uint16_t order = r.name.size() > 3 && r.name.substr(r.name.size() - 3) == "_be" ? 0x4d4d : 0x4949;
        MakernoteWriter writer(order);
        writer.AddModelId(r.modelId);
        writer.AddLensRecord(r.bytes.Bytes());
        const MakernoteWriter::File file = writer.Build();
        // Cut at file.base, so that the block starts at the byte the offsets count from; ifdOffset
        // is then passed on as it is.
        const Bytes block(file.bytes.begin() + long(file.base), file.bytes.end());
        PutMakernote("lens_" + r.name, order, file.ifdOffset, block);
    }
    // One CR2 with a lens record in its makernote.
    const LensRecord record = LensRecords()[0];
    // Record 0 is little-endian, the order Cr2Seeds also uses for the makernotes of its CR2 files.
    Cr2Spec spec = SpecForBody(Cr2Bodies()[0], MakeMosaic(48, 32, 14));
    // Type 7 is TIFF's undefined type of one byte an element, so the count is simply the record's
    // size in bytes.
    spec.makernoteExtra.push_back({0x4015, 7, record.bytes.Size(), record.bytes.Bytes()});
    Put("cr2", "lens_record", 0, WriteCr2(spec).bytes);
}

// ---- Lossless-JPEG streams ---------------------------------------------------

void LjpegSeeds() {
    struct Stream {
        int predictor, components, precision, restart;
        bool sliced;
    };
    std::vector<Stream> streams;
    // Predictors 1 to 7 at the same shape, with only the first one sliced. The lines below then
    // vary the component count, the precision and the restart interval.
    for (int p = 1; p <= 7; ++p) streams.push_back({p, 2, 14, 0, p == 1});
    for (int c : {1, 4}) streams.push_back({1, c, 12, 0, false});
    for (int precision : {12, 15, 16}) streams.push_back({4, 2, precision, 0, false});
    streams.push_back({1, 2, 14, 32, true});
    streams.push_back({5, 4, 14, 16, false});
    for (const Stream& s : streams) {
        const uint32_t width = 32, height = 16;  // the CFA's
        const Mosaic m = MakeMosaic(width, height, s.precision);
        LjpegEncodeOptions o;
        o.components = s.components;
        // A frame column holds one sample of each component, so the CFA's 32 samples a row make
        // 32, 16 or 8 columns for 1, 2 or 4 components. Width times height times components stays
        // 512, the equality FuzzLjpeg checks after a successful decode.
        o.width = int(width) / s.components;
        o.height = int(height);
        o.precision = s.precision;
        o.predictor = s.predictor;
        o.restartInterval = s.restart;
        const Bytes stream = EncodeLosslessJpeg(m.samples, o);
        // Width and height stored minus one; slices 1 of half the width.
        Bytes b = {uint8_t(width - 1), 0, uint8_t(height - 1), 0};
        // With one slice, FuzzLjpeg takes 16 as the first width and computes 32 - 16 = 16 for the
        // last. With zero slices it decodes straight into the CFA and the width that follows plays
        // no part.
        b.push_back(s.sliced ? 1 : 0);
        b.push_back(uint8_t(width / 2));
        b.push_back(0);
        b.push_back(0);  // the last slice agrees with the sensor
        b.insert(b.end(), stream.begin(), stream.end());
        const std::string name = "p" + std::to_string(s.predictor) + "_c" + std::to_string(s.components) + "_b" +
                                 std::to_string(s.precision) + "_r" + std::to_string(s.restart) +
                                 (s.sliced ? "_sliced" : "");
        // The target's first byte is the width's low byte: written by Put.
        const uint8_t mode = b.front();
        // The eight header bytes lose their first one here and get it back from Put, so the file
        // holds exactly b.
        Put("ljpeg", name, mode, Bytes(b.begin() + 1, b.end()));
    }
}

// ---- CR3 files -------------------------------------------------------------------

void Cr3Seeds() {
    const Cr3Spec spec;
    const Bytes whole = WriteCr3File(spec);
    // The eight modes are every pairing of the metadata bit with the two answer bits. Mode 5, for
    // example, is binary 101: metadata asked for and answer 2, an image.
    for (uint8_t mode = 0; mode < 8; ++mode) Put("cr3", "m50_fixture_mode" + std::to_string(mode), mode, whole);
    // Track 4 as a timed-metadata track of two record types.
    const uint16_t asShot[4] = {2000, 1024, 1024, 1500}, second[4] = {1800, 1024, 1024, 1600};
    const uint16_t black[4] = {256, 256, 256, 256};
    // A record of type 8 that carries two TIFF blocks, the model id and the colour data; the type
    // 9 record is appended to it below.
    Bytes mdat =
        CtmdRecord(8, {TiffBlock({LongEntry(0x10, 0x412)}), TiffBlock({ColourData1820(asShot, second, black, 4000)})});
    const Bytes record9 = CtmdRecord(9, {TiffBlock({LongEntry(0x10, 0x412)})});
    mdat.insert(mdat.end(), record9.begin(), record9.end());
    // Both tracks point at the start of the mdat data. Track 4 gives the size of the two records
    // together as one sample, so mdat must be complete before this box is built.
    const Cr3Box moov =
        Box("moov", {},
            {Track(3, {ChunkOffset(kCr3MdatData)}),
             Track(4, {SampleDescription("CTMD"), SampleSize(uint32_t(mdat.size())), ChunkOffset(kCr3MdatData)}, 1)});
    Put("cr3", "ctmd_tracks", 4, WriteCr3({moov}, mdat));
    // A box of this size form takes in everything up to the file's end, which is why it comes last
    // in the list written below.
    Cr3Box toEnd = Box("moov", {}, {Track(3, {ChunkOffset(40)})});
    toEnd.form = Cr3SizeForm::kToEnd;
    Cr3Box large = CanonMetadata({Box("CMT1", TiffBlock({AsciiEntry(0x10f, "Canon")}))});
    large.form = Cr3SizeForm::k64;
    // Mode 5 asks for metadata, so the CMT1 block in the box with the 64-bit size is read as well
    // as walked over.
    Put("cr3", "size_forms", 5, WriteCr3({large, toEnd}));
    // A file LibRaw decodes, laid out as the bodies write it.
    Put("cr3", "eos_r_decodable", 4, WriteCr3Raw(Cr3SpecForBody(*FindCr3Body("EOS R"), MakeMosaic(96, 64, 14))).bytes);
    // Two tiles of 12-bit data, for the pass over the raw data's tiles.
    Cr3RawSpec tiles = Cr3SpecForBody(*FindCr3Body("EOS R"), MakeMosaic(96, 64, 12));
    // Has to match the 12 bits the mosaic was clipped to.
    tiles.crx.bits = 12;
    // Half the mosaic's width of 96, hence two tiles.
    tiles.crx.tileWidth = 48;
    Put("cr3", "eos_r_two_tiles", 4, WriteCr3Raw(tiles).bytes);
    // The other line rules and codings LibRaw decodes: rounded planes, planes
    // without the partial flag, encoding type 3, and the second header
    // version with quantisation data.
    const auto kind = [](const char* name, CrxEncodeOptions options) {
        // The mosaic is made at the depth the options code, so every sample fits it.
        Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), MakeMosaic(96, 64, options.bits));
        // The whole option set is replaced, so whatever a call below does not name takes the
        // CrxEncodeOptions default and not the value Cr3SpecForBody chose for the body.
        spec.crx = options;
        // Mode 4 leaves the metadata out and answers with an image. At 96 x 64 = 6144 samples the
        // file is also far below kLargestImage, so FuzzCr3 has the real LibRaw unpack it as well
        // as open it.
        Put("cr3", name, 4, WriteCr3Raw(spec).bytes);
    };
    kind("eos_r_rounded", {.rounded = 2});
    kind("eos_r_no_partial", {.tileWidth = 48, .partial = false});
    kind("eos_r_type3", {.encodingType = 3});
    kind("eos_r_second_version", {.tileWidth = 48, .version = 0x200, .quantisationData = true});
    // C-RAW: the wavelet kind at each depth, in tiles, its steps in the
    // headers or by line, of either encoding type.
    kind("eos_r_craw_1_level", {.levels = 1, .quantisation = 16});
    kind("eos_r_craw_2_levels_tiles", {.tileWidth = 48, .levels = 2, .quantisation = 12});
    // Designated initialisers have to follow the order in which CrxEncodeOptions declares its
    // members.
    kind("eos_r_craw_3_levels_by_line", {.tileWidth = 48, .levels = 3, .quantisation = 16, .stepsByLine = true});
    kind("eos_r_craw_type3", {.partial = false, .encodingType = 3, .levels = 2, .quantisation = 8});
}

// ---- XMP packets and TIFF files for the XMP file layer ----------------------------

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

void XmpSeeds() {
    // The properties that go inside a packet; XmpPacket puts the rest around them. The empty last
    // entry gives a packet with no properties at all. Entries 0 and 2 are used again further down
    // by index, so add new ones at the end.
    const char* bodies[] = {
        "<tiff:Make>Canon</tiff:Make><tiff:Model>Canon EOS 6D</tiff:Model><xmp:Rating>4</xmp:Rating>",
        "<photoshop:SidecarForExtension>CR2</photoshop:SidecarForExtension>"
        "<photoshop:EmbeddedXMPDigest>0123</photoshop:EmbeddedXMPDigest><xmp:Label>Red</xmp:Label>",
        "<dc:subject><rdf:Bag><rdf:li>tree</rdf:li><rdf:li>sky</rdf:li></rdf:Bag></dc:subject>"
        "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Title</rdf:li></rdf:Alt></dc:title>",
        "<crs:Sharpness>40</crs:Sharpness><crs:LuminanceSmoothing>10</crs:LuminanceSmoothing>"
        "<crs:ColorNoiseReduction>25</crs:ColorNoiseReduction><crs:CameraProfile>Camera Standard</crs:CameraProfile>",
        "<Iptc4xmpCore:Location>Here</Iptc4xmpCore:Location><photoshop:City>Town</photoshop:City>",
        "<exifEX:SensitivityType>3</exifEX:SensitivityType><exifEX:PhotographicSensitivity>1600"
        "</exifEX:PhotographicSensitivity><exif:ISOSpeedRatings><rdf:Seq><rdf:li>1600</rdf:li></rdf:Seq>"
        "</exif:ISOSpeedRatings>",
        "<aux:LensInfo>24/1 105/1 0/0 0/0</aux:LensInfo><aux:SerialNumber>123</aux:SerialNumber>",
        "",
    };
    int index = 0;
    for (const char* body : bodies) {
        const std::string packet = XmpPacket(body);
        // A step of 37 spreads the mode byte over different bit patterns: 0, 37, 74 and so on, up
        // to 7 * 37 = 259, which wraps to 3.
        Put("xmp_packet", "packet_" + std::to_string(index), uint8_t(index * 37), Text(packet));
        ++index;
    }
    Put("xmp_packet", "with_wrapper", 0,
        Text("<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>" + XmpPacket(bodies[0]) +
             "<?xpacket end=\"w\"?>"));
    // What the toolkit replaces before it parses, and what it refuses.
    Put("xmp_packet", "replaced_bytes", 0,
        Text(
            XmpPacket("<xmp:Label>a\x01\x7f\x80\x9d\xe9&#x1;&#x41;&#x9;\xe2\x82</xmp:Label><xmp:L\xe9>v</xmp:L\xe9>")));
    Put("xmp_packet", "doctype", 0, Text("<!DOCTYPE x [<!ENTITY e \"v\">]>" + XmpPacket("<xmp:Label>&e;</xmp:Label>")));
    std::string utf16;
    // Adding a zero byte after each character gives little-endian UTF-16, which is right for ASCII
    // text only. No byte order mark is put in front.
    for (char ch : XmpPacket(bodies[0])) utf16 += std::string{ch, '\0'};
    Put("xmp_packet", "utf16", 0, Text(utf16));
    // Nested to the depth limit.
    std::string nested = "<xmp:S>v</xmp:S>";
    // Adds depth - 4 levels around the innermost property, so a limit of 10 would give 6. Reading
    // the limit from kXmpPacketLimits keeps the seed in step when it changes.
    for (uint32_t i = 4; i < kXmpPacketLimits.depth; ++i)
        nested = "<xmp:S rdf:parseType=\"Resource\">" + nested + "</xmp:S>";
    Put("xmp_packet", "nested_to_the_limit", 0, Text(XmpPacket(nested)));

    for (bool big : {false, true}) {
        TiffFixture t(big);
        // The entries of each directory are listed by rising tag number, the order TIFF asks for.
        // Tag 700 holds an XMP packet, so this one file carries both native tags and XMP.
        t.ifd0 = {
            t.Ascii(271, "Canon"),      t.Ascii(272, "Canon EOS 6D"),        t.Short(274, {6}),
            t.Rational(282, {{72, 1}}), t.Ascii(306, "2021:05:04 10:11:12"), t.Bytes(700, 1, XmpPacket(bodies[2]))};
        // Values with zero bytes inside are given an explicit length, since a plain literal would
        // end at the first zero. The comment is 8 bytes of character code plus 9 of text, 17 in
        // all.
        t.exif = {t.Rational(0x829a, {{1, 80}}), t.Short(0x8827, {800}), t.Ascii(0x9003, "2021:05:04 10:11:12"),
                  t.Rational(0x920a, {{50, 1}}), t.Bytes(0x9286, 7, std::string("ASCII\0\0\0a comment", 17)),
                  // 2 x 2 colours, the dimensions in the file's byte order.
                  t.Bytes(0xa302, 7, std::string(big ? "\0\2\0\2" : "\2\0\2\0", 4) + std::string("\0\1\1\2", 4))};
        t.gps = {t.Bytes(0, 1, std::string("\x02\x03\x00\x00", 4)), t.Ascii(1, "N"),
                 t.Rational(2, {{51, 1}, {30, 1}, {0, 1}})};
        const Bytes file = t.Build();
        // The TIFF's own first byte goes in as the mode, so the seed on disk is the TIFF
        // unchanged.
        Put("xmp_tiff", big ? "fixture_be" : "fixture_le", file.front(), Bytes(file.begin() + 1, file.end()));
    }
    // A CR2 fixture as a whole file.
    const Cr2File cr2 = WriteCr2(SpecForBody(Cr2Bodies()[0], MakeMosaic(16, 16, 14)));
    Put("xmp_tiff", "cr2_fixture", cr2.bytes.front(), Bytes(cr2.bytes.begin() + 1, cr2.bytes.end()));
}

// ---- Camera profiles ---------------------------------------------------------------

// A profile with every part the parser reads: names, two illuminants with
// colour and forward matrices, hue/saturation maps, a look table, a tone
// curve, the exposure offset and the black render.
dng_camera_profile SeedProfile(bool tables, bool twoIlluminants) {
    dng_camera_profile p;
    p.SetName("Zandrith Standard v2 (Canon 6D)");
    p.SetUniqueCameraModelRestriction("Canon EOS 6D");
    p.SetProfileCalibrationSignature("com.example.signature");
    p.SetCopyright("Copyright Zandrith");
    p.SetCalibrationIlluminant1(17);
    p.SetColorMatrix1(dng_matrix_3by3(0.7034, -0.0804, -0.1014, -0.442, 1.1564, 0.3268, -0.0496, 0.1223, 0.6264));
    // A forward matrix takes camera white to the D50 white point, so its rows must add up to about
    // 0.964, 1 and 0.825. Here the first row gives 0.6321 + 0.2233 + 0.1088 = 0.9642. Keep the
    // sums when changing a value.
    p.SetForwardMatrix1(dng_matrix_3by3(0.6321, 0.2233, 0.1088, 0.2515, 0.8616, -0.1131, 0.0131, -0.2058, 1.0178));
    // A single-illuminant profile leaves the second colour matrix empty, and FuzzDcp then skips
    // its comparisons of the second set.
    if (twoIlluminants) {
        p.SetCalibrationIlluminant2(21);
        p.SetColorMatrix2(dng_matrix_3by3(0.7357, -0.1069, -0.1143, -0.4264, 1.1873, 0.2577, -0.0718, 0.1651, 0.6183));
        p.SetForwardMatrix2(dng_matrix_3by3(0.6, 0.25, 0.1141, 0.2, 0.9, -0.1, 0.01, -0.1, 0.9149));
    }
    p.SetEmbedPolicy(1);
    if (tables) {
        // 6 hues x 3 saturations x 1 value make 18 entries of three floats each, hence the 54 in
        // the loop. The divisions are set first, as they decide how many deltas there are to fill.
        p.HueSatDeltas1().SetDivisions(6, 3, 1);
        for (uint32_t i = 0; i < 54; ++i) p.HueSatDeltas1().Deltas()[i] = 0.5f + float(i) * 0.01f;
        if (twoIlluminants) {
            p.HueSatDeltas2().SetDivisions(6, 3, 1);
            for (uint32_t i = 0; i < 54; ++i) p.HueSatDeltas2().Deltas()[i] = 1.0f - float(i) * 0.005f;
        }
        p.SetHueSatMapEncoding(1);
        // 4 x 2 x 2 entries of three floats: 48.
        p.LookTable().SetDivisions(4, 2, 2);
        for (uint32_t i = 0; i < 48; ++i) p.LookTable().Deltas()[i] = float(i) * 0.25f;
        // Input and output pairs: (0, 0), (0.5, 0.6) and (1, 1).
        p.SetToneCurve({0.0f, 0.0f, 0.5f, 0.6f, 1.0f, 1.0f});
    }
    p.SetBaselineExposureOffset(dng_srational(-25, 100));
    p.SetDefaultBlackRender(1);
    return p;
}

// Writes the profile the way FuzzDcp does on its way back, except that the caller picks the byte
// order.
Bytes ProfileBytes(const dng_camera_profile& p, bool big) {
    dng_memory_stream s(DefaultMemoryAllocator());
    // Must come before Put, as it decides how the values after it are written.
    s.SetBigEndian(big);
    tiff_dng_extended_color_profile(p).Put(s, true);
    // Flushed before the length is taken and the bytes are read back, so that nothing is still
    // held in the stream's buffer.
    s.Flush();
    Bytes bytes(size_t(s.Length()));
    // Writing leaves the position at the end; without going back to 0 the read below would start
    // past the data.
    s.SetReadPosition(0);
    s.Get(bytes.data(), uint32_t(bytes.size()));
    return bytes;
}

// Eight profiles: both byte orders, with and without tables, with one or two illuminants.
void DcpSeeds() {
    for (bool big : {false, true})
        for (bool tables : {false, true})
            for (bool two : {false, true}) {
                const Bytes b = ProfileBytes(SeedProfile(tables, two), big);
                // FuzzDcp has no mode byte and parses from the first byte on, so the profile's own
                // first byte is passed as the mode.
                Put("dcp", std::string(big ? "be" : "le") + (tables ? "_tables" : "") + (two ? "_two" : "_one"),
                    b.front(), Bytes(b.begin() + 1, b.end()));
            }
}

// Writes bytes as the whole of a target's seed (its first byte as the mode).
void PutWhole(const std::string& target, const std::string& name, const Bytes& bytes) {
    // Empty input writes no seed, since front() needs at least one byte.
    if (!bytes.empty()) Put(target, name, bytes.front(), Bytes(bytes.begin() + 1, bytes.end()));
}

// ---- Settings files, written by the store ------------------------------------

// A settings file as the store writes it after `write` set its keys.
template <typename Write>
void PutSettings(const std::string& name, Write write) {
    // A writable array, because mkdtemp replaces the six X characters in place. A fresh folder for
    // each seed keeps the settings of one out of the next.
    char folder[] = "/tmp/zandrith-settings-seed-XXXXXX";
    if (!mkdtemp(folder)) {
        ++gFailures;
        return;
    }
    const std::string path = std::string(folder) + "/zandrith.conf";
    {
        // The inner block ends the store's life before the file is read back below.
        UserDefaults store(path);
        RegisterSettingDefaults(store);
        write(store);
        // Asked while the store still exists; a failed save counts like a seed that could not be
        // written.
        if (store.saveFailed()) ++gFailures;
    }
    PutWhole("settings", name, ReadAll(path));
    // The lock file beside it too: nothing of the store stays behind.
    std::error_code ignored;
    // The error_code forms do not throw, so a folder that cannot be removed is found by the check
    // below and counted.
    std::filesystem::remove_all(folder, ignored);
    if (std::filesystem::exists(folder, ignored)) ++gFailures;
}

void SettingsSeeds() {
    using namespace settings;
    PutSettings("defaults", [](UserDefaults& s) {
        // Each default is set as text whatever the key's type, so the keys are stored explicitly
        // and not just registered.
        for (const SettingKey& k : SettingKeys()) s.setString(k.key, k.registeredDefault);
    });
    PutSettings("every_key_set", [](UserDefaults& s) {
        // Counting up gives every integer key a value of its own.
        int32_t n = 2;
        for (const SettingKey& k : SettingKeys()) {
            switch (k.type) {
                case SettingType::kInteger: s.setInteger(k.key, n++); break;
                // The opposite of the registered default: a key registered as "NO" is set to true,
                // any other to false.
                case SettingType::kBool: s.setBool(k.key, std::string(k.registeredDefault) == "NO"); break;
                case SettingType::kString: s.setString(k.key, std::string("value of ") + k.key); break;
            }
        }
        s.setString(kLastOpenedImageDirectory, "file:///home/user/Pictures");
    });
    // Values the load corrects, and texts that are not of the key's type.
    PutSettings("corrected_below", [](UserDefaults& s) {
        s.setInteger(kSequenceStart, -5);
        s.setInteger(kSequenceIncrement, 0);
        s.setInteger(kSaveToLocation, -1);
    });
    PutSettings("corrected_above", [](UserDefaults& s) {
        s.setInteger(kSequenceStart, INT64_MAX);
        s.setInteger(kSequenceIncrement, -7);
        s.setInteger(kSaveToLocation, 3);
        // One more than the largest 32-bit signed integer.
        s.setInteger(kSharpeningLevel, 2147483648LL);
    });
    PutSettings("not_of_the_type", [](UserDefaults& s) {
        s.setString(kSequenceIncrement, "12x");
        s.setString(kCombinePixelShift, "maybe");
        s.setString(kCompressionOption, " 90 ");
        s.setString(kPreserveExif, "false");
    });
    // Every row of the compression table, and a tag outside it.
    for (int tag : {25, 50, 60, 70, 80, 90, 100, 33})
        PutSettings("compression_" + std::to_string(tag),
                    [tag](UserDefaults& s) { s.setInteger(kCompressionOption, tag); });
    // The migration of older settings: no compression option stored.
    const int migrations[][2] = {{0, 1}, {1, 1}, {1, 0}, {1, 3}, {1, 7}, {2, 1}, {3, 1}, {5, 4}, {5, 9}};
    for (const auto& m : migrations)
        PutSettings("migration_depth" + std::to_string(m[0]) + "_type" + std::to_string(m[1]), [m](UserDefaults& s) {
            // Set in every migration seed, so that only the bit depth and the compression type
            // differ from one to the next.
            s.setInteger(kCompressionOption, 0);
            s.setInteger(kBitDepth, m[0]);
            s.setInteger(kCompressionType, m[1]);
        });
    // The texts the persistence tests store, in every text key.
    const std::string texts[] = {"$HOME",      "%d",      "a=b",       "#x",         "; y",
                                 "  lead",     "Größe",   "trail  ",   "\"quoted\"", "back\\slash",
                                 "two\nlines", "[group]", "${HOME}/x", "tab\there"};
    // Seeds are numbered by position, so a text added in the middle renames those after it. The
    // lambda may hold i by reference because PutSettings runs it before returning.
    for (size_t i = 0; i < std::size(texts); ++i)
        PutSettings("text_" + std::to_string(i), [&](UserDefaults& s) {
            for (const SettingKey& k : SettingKeys())
                if (k.type == SettingType::kString) s.setString(k.key, texts[i]);
        });
}

// The payloads of the boxes named type in a CR3 file's box tree.
std::vector<Bytes> BoxPayloads(const Bytes& file, const std::string& type) {
    // Tries every byte position and does not walk the boxes, so nested boxes are found without
    // knowing their parents. Bytes that merely look like a box of this type would be returned too.
    std::vector<Bytes> out;
    const auto be32 = [&](size_t at) {
        return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
    };
    // Eight bytes must remain, enough for the size and the type; a file shorter than that gives an
    // empty list.
    for (size_t at = 0; at + 8 <= file.size(); ++at) {
        if (std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8) != type) continue;
        const uint32_t size = be32(at);
        // The size counts the 8-byte header: a box at 100 with size 24 yields the 16 bytes from
        // 108 up to 124. Sizes 0 and 1, which mean "to the end" and "64-bit size follows", fall
        // below 8 and are passed over.
        if (size >= 8 && at + size <= file.size())
            out.emplace_back(file.begin() + long(at) + 8, file.begin() + long(at + size));
    }
    return out;
}

// The XMP sidecar exiftool writes from a file, when exiftool is there.
Bytes ExiftoolSidecar(const std::string& path) {
    const std::string out = gOut + "/exiftool-sidecar.xmp";
    // exiftool does not write over an existing output file, and a leftover from an earlier run
    // could be mistaken for this file's sidecar.
    std::remove(out.c_str());
    const std::string command = "exiftool -q -q -o '" + out + "' '" + path + "' >/dev/null 2>&1";
    // A missing exiftool also ends here. It is not counted as a failure; the caller just leaves
    // that seed out.
    if (std::system(command.c_str()) != 0) return {};
    Bytes bytes = ReadAll(out);
    std::remove(out.c_str());
    return bytes;
}

// Each file is optional: when it is absent ReadAll gives no bytes and its seeds are skipped
// without a failure.
void RealFiles(const std::string& testdata) {
    const Bytes cr2 = ReadAll(testdata + "/metadata-only-EOS-350D.CR2");
    if (!cr2.empty()) {
        Put("cr2", "real_350d", 0, cr2);
        Put("cr2", "real_350d_metadata", 1, cr2);
        // Its makernote, found through IFD0's EXIF pointer.
        const auto u16 = [&](size_t at) { return at + 2 <= cr2.size() ? uint32_t(cr2[at] | cr2[at + 1] << 8) : 0u; };
        // A read past the end gives 0 here as in u16, so a cut-off file makes the search below
        // come up empty and never reads outside the buffer.
        const auto u32 = [&](size_t at) { return at + 4 <= cr2.size() ? u16(at) | u16(at + 2) << 16 : 0u; };
        // An IFD is a 2-byte count followed by 12-byte entries with the value in their last 4
        // bytes. For entry 1 the tag is at ifd + 14 and the value at ifd + 22. Returns 0 when the
        // tag is not there.
        const auto find = [&](uint32_t ifd, uint16_t tag) -> uint32_t {
            const uint32_t n = u16(ifd);
            for (uint32_t i = 0; i < n; ++i)
                if (u16(ifd + 2 + 12 * i) == tag) return u32(ifd + 2 + 12 * i + 8);
            return 0;
        };
        // Byte 4 of a TIFF header holds the offset of IFD0.
        const uint32_t exif = find(u32(4), 0x8769);
        // An offset of 0 means not found; searching from it would read the file's header as a
        // directory.
        const uint32_t makernote = exif ? find(exif, 0x927c) : 0;
        // The whole file is the block, as the makernote's offsets count from the file's start.
        if (makernote) PutMakernote("real_350d", 0x4949, makernote, cr2);
        PutWhole("xmp_tiff", "real_350d", cr2);
        const Bytes sidecar = ExiftoolSidecar(testdata + "/metadata-only-EOS-350D.CR2");
        if (!sidecar.empty()) Put("xmp_packet", "exiftool_350d", 0, sidecar);
    }
    const Bytes cr3 = ReadAll(testdata + "/metadata-only-EOS-M50.CR3");
    if (!cr3.empty()) {
        Put("cr3", "real_m50", 0, cr3);
        // Mode 5 pairs the metadata with an image answer, while mode 0 above asks for no metadata
        // and answers with a data error.
        Put("cr3", "real_m50_metadata", 5, cr3);
        // Each CMT payload is a TIFF structure in itself, so it can serve whole as a seed for the
        // XMP file layer.
        for (const char* type : {"CMT1", "CMT2", "CMT3", "CMT4"}) {
            int k = 0;
            for (const Bytes& block : BoxPayloads(cr3, type))
                PutWhole("xmp_tiff", std::string("real_m50_") + type + "_" + std::to_string(k++), block);
        }
        const Bytes sidecar = ExiftoolSidecar(testdata + "/metadata-only-EOS-M50.CR3");
        if (!sidecar.empty()) Put("xmp_packet", "exiftool_m50", 0, sidecar);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 is for a wrong call, 1 for seeds that could not be written, 0 for success.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [TESTDATA_DIR]\n", argv[0]);
        return 2;
    }
    // Has to come before the first seed function, as Put reads it.
    gOut = argv[1];
    Cr2Seeds();
    LensSeeds();
    ColourDataSeeds();
    LjpegSeeds();
    Cr3Seeds();
    XmpSeeds();
    DcpSeeds();
    SettingsSeeds();
    // Runs last and adds to the generated seeds, which do not depend on the test data.
    RealFiles(argc > 2 ? argv[2] : ZANDRITH_TESTDATA_DIR);
    if (gFailures) std::fprintf(stderr, "fuzz_seeds: %d seeds could not be written\n", gFailures);
    return gFailures ? 1 : 0;
}
