// An XMP packet as a raw file's sidecar: merged over a working object built
// from a fixed packet, rewritten for a DNG and serialised; the serialised
// packet must parse again. The first byte's bits choose the rewrite's
// switches. Before that, the packet check: what it finds not well formed the
// toolkit must refuse as well, and smaller limits never let more through.
#include <exempi/xmp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/xmp/xmp_error.h"
#include "platform/xmp/xmp_packet_check.h"
#include "raw/xmp_rewrite.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The working object's packet, as a camera file's own metadata would give it.
constexpr char kWorkingPacket[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
    "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:exifEX=\"http://cipa.jp/exif/1.0/\" "
    "xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
    "tiff:Make=\"Canon\" tiff:Model=\"Canon EOS 6D\" tiff:Orientation=\"1\" exif:ExposureTime=\"1/80\" "
    "exifEX:SensitivityType=\"2\" aux:Lens=\"EF24-105mm f/4L IS USM\" xmp:Rating=\"3\" crs:Sharpness=\"25\">"
    "<dc:subject><rdf:Bag><rdf:li>one</rdf:li></rdf:Bag></dc:subject>"
    "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>800</rdf:li></rdf:Seq></exif:ISOSpeedRatings>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

// A private folder holding the raw file's name (never created) and, per
// input, its sidecar.
const std::string& RawPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zandrith-fuzz-xmp-XXXXXX";
        if (!mkdtemp(dir.data())) return std::string();
        static std::string sidecar;
        sidecar = dir + "/IMG_0001.CR2.xmp";
        static std::string folder;
        folder = dir;
        std::atexit([] {
            unlink(sidecar.c_str());
            rmdir(folder.c_str());
        });
        return dir + "/IMG_0001.CR2";
    }();
    return path;
}

// Limits a small input can reach.
constexpr XmpPacketLimits kSmallLimits{1024, 6, 40, 4, 6, 5, 12};

void CheckThePacketCheck(const char* packet, size_t size) {
    const XmpPacketVerdict verdict = CheckXmpPacket(packet, size).verdict;
    const XmpPacketVerdict small = CheckXmpPacket(packet, size, kSmallLimits).verdict;
    FUZZ_CHECK(small != XmpPacketVerdict::kFits || verdict == XmpPacketVerdict::kFits);
    FUZZ_CHECK(verdict != XmpPacketVerdict::kNotWellFormed || small != XmpPacketVerdict::kFits);
    if (verdict != XmpPacketVerdict::kNotWellFormed) return;
    EnsureXmpToolkit();
    XmpPtr meta = xmp_new_empty();
    const bool parsed = xmp_parse(meta, packet, size);
    xmp_free(meta);
    FUZZ_CHECK(!parsed);
}

}  // namespace

int FuzzXmpPacket(const uint8_t* data, size_t size) {
    if (size < 1 || RawPath().empty()) return 0;
    CheckThePacketCheck(reinterpret_cast<const char*>(data + 1), size - 1);
    const uint8_t mode = data[0];
    const std::string sidecar = RawPath() + ".xmp";
    FILE* out = std::fopen(sidecar.c_str(), "wb");
    if (!out) return 0;
    const bool written = std::fwrite(data + 1, 1, size - 1, out) == size - 1;
    if (std::fclose(out) != 0 || !written) return 0;

    RawImageContext context;
    context.mPath = RawPath();
    context.mIso = 800;
    context.mPictureStyle = 0x81;
    const XmpRewriteOptions options{(mode & 1) != 0,
                                    (mode & 2) ? "Fuzz Make" : "",
                                    (mode & 2) ? "Fuzz Model" : "",
                                    (mode & 0xc0) == 0xc0,  // strip IPTC and XMP: no sidecar merge
                                    (mode & 4) != 0,
                                    (mode & 8) != 0,
                                    "a,b, c,,d",
                                    (mode & 16) != 0,
                                    (mode & 16) != 0,
                                    (mode & 32) != 0,
                                    (mode & 32) != 0,
                                    (mode & 64) != 0,
                                    (mode & 128) != 0};
    std::string packet;
    try {
        SXMPMeta working;
        working.ParseFromBuffer(kWorkingPacket, uint32_t(sizeof kWorkingPacket - 1));
        FinishXmpBuild(context, working, packet, options);
    } catch (const XMP_Error&) {
        return 0;  // a build that ends the job; its code is the loader's
    }
    try {
        SXMPMeta again;
        again.ParseFromBuffer(packet.data(), uint32_t(packet.size()));
    } catch (const XMP_Error& e) {
        FuzzInvariantFailed(("the serialised packet parses again: " + std::string(e.GetErrMsg())).c_str(), __FILE__,
                            __LINE__);
    }
    return 0;
}
