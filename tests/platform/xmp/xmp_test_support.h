// Shared helpers of the XMP tests: packets, every node of a metadata object,
// files in a private folder, and exiftool.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/xmp/xmp_meta.h"

// A packet with the given RDF properties (elements of one rdf:Description
// declaring the usual namespaces).
inline std::string XmpPacket(const std::string& body) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
           "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
           "xmlns:exifEX=\"http://cipa.jp/exif/1.0/\" xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\" "
           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\" "
           "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\">" +
           body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

inline std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool HaveExiftool() { return !RunCommand("exiftool -ver 2>/dev/null").empty(); }

// Every node below the namespaces: path -> value (composites with their form).
inline std::map<std::string, std::string> PropertyMap(const SXMPMeta& meta) {
    std::map<std::string, std::string> nodes;
    SXMPIterator it(meta, "", "", 0);
    std::string ns, path, value;
    uint32_t options = 0;
    while (it.Next(&ns, &path, &value, &options))
        if (!path.empty())
            nodes[path] =
                (options & kXmpCompositeForms) ? "<" + std::to_string(options & kXmpCompositeForms) + ">" : value;
    return nodes;
}

inline SXMPMeta ParsePacket(const std::string& packet) {
    SXMPMeta meta;
    meta.ParseFromBuffer(packet.data(), uint32_t(packet.size()));
    return meta;
}

// A folder of its own for one test, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/zandrith-xmp-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~ScratchDir() { RunCommand("rm -rf '" + mPath + "'"); }
    const std::string& Path() const { return mPath; }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = mPath + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        return Write(name, std::string(bytes.begin(), bytes.end()));
    }

private:
    std::string mPath;
};
