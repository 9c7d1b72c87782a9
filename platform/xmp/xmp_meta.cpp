#include "platform/xmp/xmp_meta.h"

#include <atomic>
#include <iostream>
#include <mutex>

#include "platform/xmp/exempi_failure.h"
#include "platform/xmp/xmp_error_ids.h"
#include "platform/xmp/xmp_packet_check.h"

namespace {

struct StandardNamespace {
    const char* uri;
    const char* prefix;
};

constexpr StandardNamespace kStandardNamespaces[] = {
    {kXmpNsExif, "exif"},
    {kXmpNsExifEX, "exifEX"},
    {kXmpNsAux, "aux"},
    {kXmpNsTiff, "tiff"},
    {kXmpNsXmp, "xmp"},
    {kXmpNsPhotoshop, "photoshop"},
    {kXmpNsDC, "dc"},
    {kXmpNsCrs, "crs"},
    {kXmpNsIptcCore, "Iptc4xmpCore"},
    {kXmpNsIptcExt, "Iptc4xmpExt"},
};

const char* OrEmpty(const char* s) { return s ? s : ""; }

// exempi writes a parse failure's text to std::cerr, with no line end, into
// whatever the program prints there; the failure is thrown and reported by
// the caller instead. One parse at a time holds the stream quiet.
class QuietStandardError {
public:
    QuietStandardError() : mLock(Lock()), mSaved(std::cerr.rdbuf(nullptr)) {}
    ~QuietStandardError() { std::cerr.rdbuf(mSaved); }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    std::lock_guard<std::mutex> mLock;
    std::streambuf* mSaved;
};

// What is left of the run's namespace budget (kXmpNewNamespacesPerRun).
std::atomic<uint32_t> gNewNamespacesLeft{kXmpNewNamespacesPerRun};

// Takes the namespaces the toolkit does not know yet from the budget; false,
// taking none, when they are more than is left.
bool TakeNewNamespaces(const std::vector<std::string>& uris) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    uint32_t unknown = 0;
    for (const std::string& uri : uris) {
        XmpStringHandle prefix = NewXmpString();
        if (!xmp_namespace_prefix(uri.c_str(), prefix.get())) ++unknown;
    }
    const uint32_t left = gNewNamespacesLeft.load();
    if (unknown > left) return false;
    gNewNamespacesLeft.store(left - unknown);
    return true;
}

XmpMetaHandle NewEmptyMeta() {
    XmpMetaHandle x(xmp_new_empty());
    if (!x) ThrowExempiFailure("XMP object could not be created", kXmpErrNoMemory);
    return x;
}

}  // namespace

void EnsureXmpToolkit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never undone: the toolkit stays usable for the life of the process
        // whatever the start-up's own initialise and terminate pair does.
        if (!xmp_init()) ThrowExempiFailure("XMP toolkit initialisation failed", kXmpErrInternalFailure);
        for (const StandardNamespace& n : kStandardNamespaces) {
            XmpStringHandle prefix = NewXmpString();
            if (xmp_namespace_prefix(n.uri, prefix.get())) continue;
            if (!xmp_register_namespace(n.uri, n.prefix, prefix.get()))
                ThrowExempiFailure("XMP namespace could not be registered", kXmpErrInternalFailure);
        }
    });
}

void SetXmpNewNamespacesLeftForTesting(uint32_t left) { gNewNamespacesLeft.store(left); }

// ---------------------------------------------------------------- TXMPMeta

template <class tStringObj>
bool TXMPMeta<tStringObj>::Initialize() {
    if (!xmp_init()) return false;
    EnsureXmpToolkit();
    return true;
}

template <class tStringObj>
void TXMPMeta<tStringObj>::Terminate() {
    xmp_terminate();
}

template <class tStringObj>
TXMPMeta<tStringObj>::TXMPMeta() {
    EnsureXmpToolkit();
    mXmp = NewEmptyMeta();
}

template <class tStringObj>
TXMPMeta<tStringObj>::TXMPMeta(const TXMPMeta& other) {
    EnsureXmpToolkit();
    mXmp.reset(xmp_copy(other.mXmp.get()));
    if (!mXmp) ThrowExempiFailure("XMP object could not be copied", kXmpErrNoMemory);
}

template <class tStringObj>
TXMPMeta<tStringObj>& TXMPMeta<tStringObj>::operator=(const TXMPMeta& other) {
    if (this != &other) {
        XmpMetaHandle copy(xmp_copy(other.mXmp.get()));
        if (!copy) ThrowExempiFailure("XMP object could not be copied", kXmpErrNoMemory);
        mXmp = std::move(copy);
    }
    return *this;
}

template <class tStringObj>
TXMPMeta<tStringObj>::~TXMPMeta() = default;

template <class tStringObj>
void TXMPMeta<tStringObj>::ParseFromBuffer(const char* buffer, uint32_t size, uint32_t options) {
    if (!buffer && size > 0) throw XMP_Error(kXmpErrBadParam, "Null parse buffer");
    if (options != 0) throw XMP_Error(kXmpErrBadOptions, "Unsupported parse options");
    XmpPacketCheck check = CheckXmpPacket(buffer, size);
    if (check.verdict == XmpPacketVerdict::kFits && !TakeNewNamespaces(check.namespaces)) {
        check.verdict = XmpPacketVerdict::kRefused;
        check.reason = "the run's budget of " + std::to_string(kXmpNewNamespacesPerRun) +
                       " new namespaces is used up; converting the file in a run of its own keeps its metadata";
    }
    bool parsed = false;
    int code = 0;
    if (check.verdict == XmpPacketVerdict::kRefused) {
        mXmp = NewEmptyMeta();
        throw XMP_Error(kXmpErrPacketRefused, check.reason);
    }
    if (check.verdict == XmpPacketVerdict::kNotWellFormed) {
        code = -kXmpErrBadXml;
    } else {
        QuietStandardError quiet;
        parsed = xmp_parse(mXmp.get(), buffer ? buffer : "", size);
        if (!parsed) code = xmp_get_error();
    }
    if (!parsed) {
        mXmp = NewEmptyMeta();
        throw XMP_Error(code < 0 ? -code : kXmpErrBadXml,
                        check.reason.empty() ? "XMP packet could not be parsed" : check.reason);
    }
}

template <class tStringObj>
void TXMPMeta<tStringObj>::SerializeToBuffer(tStringObj* out, uint32_t options, uint32_t padding, const char* newline,
                                             const char* indent, int32_t baseIndent) const {
    if (!out) throw XMP_Error(kXmpErrBadParam, "Null output string");
    XmpStringHandle text = NewXmpString();
    if (!xmp_serialize_and_format(mXmp.get(), text.get(), options, padding, OrEmpty(newline), OrEmpty(indent),
                                  baseIndent))
        ThrowExempiFailure("XMP could not be serialised", kXmpErrInternalFailure);
    const char* c = xmp_string_cstr(text.get());
    out->assign(c ? c : "", c ? xmp_string_len(text.get()) : 0);
}

template <class tStringObj>
bool TXMPMeta<tStringObj>::DoesPropertyExist(const char* ns, const char* name) const {
    if (xmp_has_property(mXmp.get(), OrEmpty(ns), OrEmpty(name))) return true;
    if (xmp_get_error() != 0) ThrowExempiFailure("XMP property test failed", kXmpErrBadParam);
    return false;
}

template <class tStringObj>
bool TXMPMeta<tStringObj>::GetProperty(const char* ns, const char* name, tStringObj* value, uint32_t* options) const {
    XmpStringHandle text = NewXmpString();
    uint32_t bits = 0;
    if (!xmp_get_property(mXmp.get(), OrEmpty(ns), OrEmpty(name), text.get(), &bits)) {
        if (xmp_get_error() != 0) ThrowExempiFailure("XMP property could not be read", kXmpErrBadParam);
        return false;
    }
    if (value) *value = XmpStringValue(text);
    if (options) *options = bits;
    return true;
}

template <class tStringObj>
bool TXMPMeta<tStringObj>::GetProperty_Int(const char* ns, const char* name, int32_t* value, uint32_t* options) const {
    int32_t v = 0;
    uint32_t bits = 0;
    if (!xmp_get_property_int32(mXmp.get(), OrEmpty(ns), OrEmpty(name), &v, &bits)) {
        if (xmp_get_error() != 0) ThrowExempiFailure("XMP property is no integer", kXmpErrBadValue);
        return false;
    }
    if (value) *value = v;
    if (options) *options = bits;
    return true;
}

template <class tStringObj>
void TXMPMeta<tStringObj>::SetProperty(const char* ns, const char* name, const char* value, uint32_t options) {
    uint32_t form = options;
    const char* text = OrEmpty(value);
    if (form & kXmpCompositeForms) {
        if (*text) throw XMP_Error(kXmpErrBadOptions, "Structs and arrays can't have values");
        // Exempi needs the full form of an array and an empty (not null)
        // value for a composite node.
        if (form & kXmpArrayAltText) form |= kXmpArrayAlternative;
        if (form & kXmpArrayAlternative) form |= kXmpArrayOrdered;
        if (form & kXmpArrayOrdered) form |= kXmpArrayUnordered;
        if ((form & kXmpValueIsStruct) && (form & kXmpArrayUnordered))
            throw XMP_Error(kXmpErrBadOptions, "A node is either a struct or an array");
    }
    if (!xmp_set_property(mXmp.get(), OrEmpty(ns), OrEmpty(name), text, form))
        ThrowExempiFailure("XMP property could not be set", kXmpErrBadParam);
}

template <class tStringObj>
void TXMPMeta<tStringObj>::SetProperty(const char* ns, const char* name, const tStringObj& value, uint32_t options) {
    SetProperty(ns, name, value.c_str(), options);
}

template <class tStringObj>
void TXMPMeta<tStringObj>::SetProperty_Int(const char* ns, const char* name, int32_t value, uint32_t options) {
    if (!xmp_set_property_int32(mXmp.get(), OrEmpty(ns), OrEmpty(name), value, options))
        ThrowExempiFailure("XMP integer property could not be set", kXmpErrBadParam);
}

template <class tStringObj>
void TXMPMeta<tStringObj>::SetProperty_Bool(const char* ns, const char* name, bool value, uint32_t options) {
    if (!xmp_set_property_bool(mXmp.get(), OrEmpty(ns), OrEmpty(name), value, options))
        ThrowExempiFailure("XMP Boolean property could not be set", kXmpErrBadParam);
}

template <class tStringObj>
void TXMPMeta<tStringObj>::DeleteProperty(const char* ns, const char* name) {
    if (!xmp_delete_property(mXmp.get(), OrEmpty(ns), OrEmpty(name)))
        ThrowExempiFailure("XMP property could not be deleted", kXmpErrBadParam);
}

template <class tStringObj>
void TXMPMeta<tStringObj>::AppendArrayItem(const char* ns, const char* arrayName, uint32_t arrayOptions,
                                           const char* itemValue, uint32_t itemOptions) {
    if (!xmp_append_array_item(mXmp.get(), OrEmpty(ns), OrEmpty(arrayName), arrayOptions, OrEmpty(itemValue),
                               itemOptions))
        ThrowExempiFailure("XMP array item could not be appended", kXmpErrBadParam);
}

template <class tStringObj>
void TXMPMeta<tStringObj>::SetLocalizedText(const char* ns, const char* altTextName, const char* genericLang,
                                            const char* specificLang, const char* value, uint32_t options) {
    if (!xmp_set_localized_text(mXmp.get(), OrEmpty(ns), OrEmpty(altTextName), OrEmpty(genericLang),
                                OrEmpty(specificLang), OrEmpty(value), options))
        ThrowExempiFailure("XMP localized text could not be set", kXmpErrBadParam);
}

template <class tStringObj>
void TXMPMeta<tStringObj>::Erase() {
    mXmp = NewEmptyMeta();
}

template <class tStringObj>
bool TXMPMeta<tStringObj>::IsEmpty() const {
    XmpIteratorHandle it(xmp_iterator_new(mXmp.get(), nullptr, nullptr, XMP_ITER_PROPERTIES));
    if (!it) ThrowExempiFailure("XMP iteration failed", kXmpErrInternalFailure);
    XmpStringHandle ns = NewXmpString(), path = NewXmpString(), value = NewXmpString();
    uint32_t bits = 0;
    return !xmp_iterator_next(it.get(), ns.get(), path.get(), value.get(), &bits);
}

// ------------------------------------------------------------ TXMPIterator

template <class tStringObj>
TXMPIterator<tStringObj>::TXMPIterator(const TXMPMeta<tStringObj>& meta, const char* ns, const char* propName,
                                       uint32_t options) {
    EnsureXmpToolkit();
    const char* schema = (ns && *ns) ? ns : nullptr;
    const char* name = (propName && *propName) ? propName : nullptr;
    XmpIteratorHandle it(xmp_iterator_new(meta.mXmp.get(), schema, name, static_cast<XmpIterOptions>(options)));
    if (!it) ThrowExempiFailure("XMP iteration could not start", kXmpErrBadParam);
    XmpStringHandle s = NewXmpString(), p = NewXmpString(), v = NewXmpString();
    uint32_t bits = 0;
    while (xmp_iterator_next(it.get(), s.get(), p.get(), v.get(), &bits))
        mNodes.push_back(Node{XmpStringValue(s), XmpStringValue(p), XmpStringValue(v), bits});
    if (xmp_get_error() != 0) ThrowExempiFailure("XMP iteration failed", kXmpErrInternalFailure);
}

template <class tStringObj>
bool TXMPIterator<tStringObj>::Next(tStringObj* ns, tStringObj* path, tStringObj* value, uint32_t* options) {
    if (mNext >= mNodes.size()) return false;
    const Node& n = mNodes[mNext++];
    if (ns) *ns = n.ns;
    if (path) *path = n.path;
    if (value) *value = n.value;
    if (options) *options = n.options;
    return true;
}

// --------------------------------------------------------------- TXMPUtils

namespace {

bool IsTopLevelPath(const std::string& path) { return !path.empty() && path.find_first_of("/[") == std::string::npos; }

}  // namespace

template <class tStringObj>
void TXMPUtils<tStringObj>::ApplyTemplate(TXMPMeta<tStringObj>* working, const TXMPMeta<tStringObj>& templ,
                                          uint32_t actions) {
    if (!working) throw XMP_Error(kXmpErrBadParam, "Null working SXMPMeta pointer");
    constexpr uint32_t kSupported = kXmpTemplateIncludeInternal | kXmpTemplateReplaceExisting | kXmpTemplateAddNew;
    if ((actions & ~kSupported) || !(actions & kXmpTemplateIncludeInternal))
        throw XMP_Error(kXmpErrBadOptions, "Unsupported template actions");

    // Every node of the template, parents before children, taken before the
    // working object changes (the two may be the same object).
    TXMPIterator<tStringObj> nodes(templ, "", "", 0);
    tStringObj ns, path, value;
    uint32_t options = 0;
    bool copying = false;  // the nodes of the current top-level property go across
    while (nodes.Next(&ns, &path, &value, &options)) {
        if (path.empty()) continue;  // a namespace node
        if (IsTopLevelPath(path)) {
            const bool exists = working->DoesPropertyExist(ns.c_str(), path.c_str());
            copying = exists ? (actions & kXmpTemplateReplaceExisting) != 0 : (actions & kXmpTemplateAddNew) != 0;
            if (copying && exists) working->DeleteProperty(ns.c_str(), path.c_str());
        }
        if (!copying) continue;
        if (options & kXmpCompositeForms)
            working->SetProperty(ns.c_str(), path.c_str(), "", options & kXmpCompositeForms);
        else
            working->SetProperty(ns.c_str(), path.c_str(), value.c_str(),
                                 (options & kXmpIsQualifier) ? 0 : (options & kXmpValueIsUri));
    }
}

template class TXMPMeta<std::string>;
template class TXMPIterator<std::string>;
template class TXMPUtils<std::string>;
