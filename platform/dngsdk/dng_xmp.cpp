#include "platform/dngsdk/dng_xmp.h"

#include <exempi/xmpconsts.h>

#include <cstring>
#include <mutex>
#include <string>

const char* const XMP_NS_TIFF = "http://ns.adobe.com/tiff/1.0/";
const char* const XMP_NS_EXIF = "http://ns.adobe.com/exif/1.0/";
const char* const XMP_NS_EXIFEX = "http://cipa.jp/exif/1.0/";
const char* const XMP_NS_AUX = "http://ns.adobe.com/exif/1.0/aux/";
const char* const XMP_NS_XAP = "http://ns.adobe.com/xap/1.0/";
const char* const XMP_NS_DC = "http://purl.org/dc/elements/1.1/";
const char* const XMP_NS_CRS = "http://ns.adobe.com/camera-raw-settings/1.0/";
const char* const XMP_NS_PHOTOSHOP = "http://ns.adobe.com/photoshop/1.0/";

namespace {

// The toolkit counts its initialisations, so one of our own, never undone,
// keeps it usable from the layer whatever start-up did or did not do.
void EnsureToolkit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!xmp_init()) ThrowDngError(kDngErrorGeneral, "XMP toolkit could not be initialised");
        XmpStringHandle prefix = NewXmpString();
        xmp_register_namespace(XMP_NS_EXIFEX, "exifEX", prefix.get());
    });
}

XmpMetaHandle NewMeta() {
    EnsureToolkit();
    XmpMetaHandle x(xmp_new_empty());
    if (!x) ThrowDngError(kDngErrorMemory);
    return x;
}

}  // namespace

dng_xmp::dng_xmp(dng_memory_allocator& allocator) : fAllocator(allocator), fXmp(NewMeta()) {}

dng_xmp::dng_xmp(const dng_xmp& other) : fAllocator(other.fAllocator) {
    EnsureToolkit();
    fXmp.reset(xmp_copy(other.fXmp.get()));
    if (!fXmp) ThrowDngError(kDngErrorMemory);
}

dng_xmp::~dng_xmp() = default;

bool dng_xmp::Parse(const void* buffer, uint32 count) {
    XmpMetaHandle parsed = NewMeta();
    if (count == 0 || !xmp_parse(parsed.get(), static_cast<const char*>(buffer), count)) {
        fXmp = NewMeta();
        return false;
    }
    fXmp = std::move(parsed);
    return true;
}

bool dng_xmp::IsEmpty() const {
    XmpIteratorHandle it(xmp_iterator_new(fXmp.get(), nullptr, nullptr, XMP_ITER_JUSTLEAFNODES));
    if (!it) return true;
    XmpStringHandle schema = NewXmpString(), path = NewXmpString(), value = NewXmpString();
    uint32_t options = 0;
    return !xmp_iterator_next(it.get(), schema.get(), path.get(), value.get(), &options);
}

bool dng_xmp::Exists(const char* ns, const char* path) const { return xmp_has_property(fXmp.get(), ns, path); }

void dng_xmp::Remove(const char* ns, const char* path) { xmp_delete_property(fXmp.get(), ns, path); }

void dng_xmp::SetString(const char* ns, const char* path, const dng_string& s) {
    if (!xmp_set_property(fXmp.get(), ns, path, s.Get(), 0))
        ThrowDngError(kDngErrorGeneral, "XMP property could not be set");
}

bool dng_xmp::GetString(const char* ns, const char* path, dng_string& s) const {
    XmpStringHandle value = NewXmpString();
    uint32_t options = 0;
    if (!xmp_get_property(fXmp.get(), ns, path, value.get(), &options)) return false;
    if (!XMP_IS_PROP_SIMPLE(options)) return false;
    s.Set_UTF8(XmpStringValue(value));
    return true;
}

bool dng_xmp::GetArrayItem(const char* ns, const char* path, uint32 index, dng_string& s) const {
    XmpStringHandle value = NewXmpString();
    uint32_t options = 0;
    if (index == 0 || index > 0x7FFFFFFF) return false;
    if (!xmp_get_array_item(fXmp.get(), ns, path, int32_t(index), value.get(), &options)) return false;
    if (!XMP_IS_PROP_SIMPLE(options)) return false;
    s.Set_UTF8(XmpStringValue(value));
    return true;
}

uint32 dng_xmp::CountArrayItems(const char* ns, const char* path) const {
    XmpStringHandle value = NewXmpString();
    uint32_t options = 0;
    if (!xmp_get_property(fXmp.get(), ns, path, value.get(), &options) || !XMP_IS_PROP_ARRAY(options)) return 0;
    uint32 n = 0;
    while (xmp_get_array_item(fXmp.get(), ns, path, int32_t(n + 1), value.get(), &options)) ++n;
    return n;
}

bool dng_xmp::GetLocalizedText(const char* ns, const char* path, dng_string& s) const {
    XmpStringHandle lang = NewXmpString(), value = NewXmpString();
    uint32_t options = 0;
    if (!xmp_get_localized_text(fXmp.get(), ns, path, "", "x-default", lang.get(), value.get(), &options)) return false;
    s.Set_UTF8(XmpStringValue(value));
    return true;
}

bool dng_xmp::GetStructField(const char* ns, const char* path, const char* fieldNs, const char* field,
                             dng_string& s) const {
    XmpStringHandle prefix = NewXmpString();
    if (!xmp_namespace_prefix(fieldNs, prefix.get())) return false;
    std::string p = XmpStringValue(prefix);
    if (!p.empty() && p.back() != ':') p += ':';
    const std::string fieldPath = std::string(path) + "/" + p + field;
    return GetString(ns, fieldPath.c_str(), s);
}

std::unique_ptr<dng_memory_block> dng_xmp::Serialize(bool compact, uint32 padding) const {
    if (IsEmpty()) return nullptr;
    XmpStringHandle out = NewXmpString();
    const uint32_t options = compact ? XMP_SERIAL_USECOMPACTFORMAT : 0;
    if (!xmp_serialize(fXmp.get(), out.get(), options, padding))
        ThrowDngError(kDngErrorGeneral, "XMP could not be serialised");
    const char* text = xmp_string_cstr(out.get());
    const size_t length = text ? std::strlen(text) : 0;
    if (length == 0) return nullptr;
    return CloneToBlock(fAllocator, text, ConvertUint64ToUint32(length));
}
