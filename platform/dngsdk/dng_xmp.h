// XMP metadata of a negative, over the toolkit's metadata object (exempi).
#pragma once

#include <memory>

#include "platform/dngsdk/dng_memory.h"
#include "platform/dngsdk/dng_string.h"
#include "platform/xmp/exempi_handles.h"

// Standard namespace URIs, by their usual prefixes.
extern const char* const XMP_NS_TIFF;
extern const char* const XMP_NS_EXIF;
extern const char* const XMP_NS_EXIFEX;  // http://cipa.jp/exif/1.0/
extern const char* const XMP_NS_AUX;
extern const char* const XMP_NS_XAP;  // xmp:
extern const char* const XMP_NS_DC;
extern const char* const XMP_NS_CRS;
extern const char* const XMP_NS_PHOTOSHOP;

// Copies are deep. No moves of its own, so a moved-from object never lacks
// its metadata; a move copies.
class dng_xmp {  // NOLINT(cppcoreguidelines-special-member-functions)
public:
    explicit dng_xmp(dng_memory_allocator& allocator);
    // A deep copy.
    dng_xmp(const dng_xmp& other);
    dng_xmp& operator=(const dng_xmp&) = delete;
    ~dng_xmp();

    // Replaces the content with a parsed packet; false (content empty) when
    // it does not parse.
    bool Parse(const void* buffer, uint32 count);
    // No properties at all.
    bool IsEmpty() const;

    bool Exists(const char* ns, const char* path) const;
    // A missing property is no error.
    void Remove(const char* ns, const char* path);
    // Failure throws 100000.
    void SetString(const char* ns, const char* path, const dng_string& s);
    bool GetString(const char* ns, const char* path, dng_string& s) const;
    // Item 1, 2, ... of an array.
    bool GetArrayItem(const char* ns, const char* path, uint32 index, dng_string& s) const;
    uint32 CountArrayItems(const char* ns, const char* path) const;
    // The x-default entry of a language alternative.
    bool GetLocalizedText(const char* ns, const char* path, dng_string& s) const;
    // Field fieldNs:field of structure ns:path.
    bool GetStructField(const char* ns, const char* path, const char* fieldNs, const char* field, dng_string& s) const;

    // The packet as XML with the packet wrapper and `padding` bytes of
    // padding; compact uses the attribute form. Null when there is nothing.
    std::unique_ptr<dng_memory_block> Serialize(bool compact = true, uint32 padding = 4096) const;

    XmpPtr Handle() const { return fXmp.get(); }

private:
    dng_memory_allocator& fAllocator;
    XmpMetaHandle fXmp;
};
