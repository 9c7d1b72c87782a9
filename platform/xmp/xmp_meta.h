// The XMP core as the engine uses it, over exempi: metadata objects,
// iteration over one namespace, and the template merge. Every failure is an
// XMP_Error. Properties are addressed by namespace URI and name (or path).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/xmp/exempi_handles.h"
#include "platform/xmp/xmp_error.h"

// Standard namespaces, by their usual prefixes.
inline constexpr char kXmpNsExif[] = "http://ns.adobe.com/exif/1.0/";
inline constexpr char kXmpNsExifEX[] = "http://cipa.jp/exif/1.0/";
inline constexpr char kXmpNsAux[] = "http://ns.adobe.com/exif/1.0/aux/";
inline constexpr char kXmpNsTiff[] = "http://ns.adobe.com/tiff/1.0/";
inline constexpr char kXmpNsXmp[] = "http://ns.adobe.com/xap/1.0/";
inline constexpr char kXmpNsPhotoshop[] = "http://ns.adobe.com/photoshop/1.0/";
inline constexpr char kXmpNsDC[] = "http://purl.org/dc/elements/1.1/";
inline constexpr char kXmpNsCrs[] = "http://ns.adobe.com/camera-raw-settings/1.0/";
inline constexpr char kXmpNsIptcCore[] = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
inline constexpr char kXmpNsIptcExt[] = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";

// Property forms (option bits of a node).
inline constexpr uint32_t kXmpValueIsUri = 0x02;
inline constexpr uint32_t kXmpIsQualifier = 0x20;
inline constexpr uint32_t kXmpValueIsStruct = 0x100;
inline constexpr uint32_t kXmpArrayUnordered = 0x200;  // a bag
inline constexpr uint32_t kXmpArrayOrdered = 0x400;    // a seq
inline constexpr uint32_t kXmpArrayAlternative = 0x800;
inline constexpr uint32_t kXmpArrayAltText = 0x1000;
inline constexpr uint32_t kXmpCompositeForms = 0x1F00;

// Iteration: only the top-level properties of the namespace.
inline constexpr uint32_t kXmpIterTopLevel = 0x100;

// Serialisation: a read-only packet.
inline constexpr uint32_t kXMP_ReadOnlyPacket = 0x20;

// Template merge actions.
inline constexpr uint32_t kXmpTemplateIncludeInternal = 0x01;
inline constexpr uint32_t kXmpTemplateReplaceExisting = 0x02;
inline constexpr uint32_t kXmpTemplateAddNew = 0x08;

// Starts the toolkit for this process (exempi counts its starts) and
// registers the namespaces above that it does not know. Safe to call from
// any thread, any number of times; the first call does the work.
void EnsureXmpToolkit();

// Tests set what is left of the run's budget of new namespaces.
void SetXmpNewNamespacesLeftForTesting(uint32_t left);

template <class tStringObj>
class TXMPIterator;
template <class tStringObj>
class TXMPUtils;
template <class tStringObj>
class TXMPFiles;

// A value: copies are deep. No moves of its own, so a moved-from object never
// lacks its handle; a move copies.
template <class tStringObj>
class TXMPMeta {  // NOLINT(cppcoreguidelines-special-member-functions)
public:
    // The toolkit's process-wide start and end; every successful
    // Initialize is matched by one Terminate.
    static bool Initialize();
    static void Terminate();

    // An empty object.
    TXMPMeta();
    // A deep copy.
    TXMPMeta(const TXMPMeta& other);
    TXMPMeta& operator=(const TXMPMeta& other);
    ~TXMPMeta();

    // Replaces the content with the parsed packet; a packet that does not
    // parse leaves the object empty and throws. The packet is checked first
    // (xmp_packet_check.h): one it refuses, or whose namespaces new to the
    // toolkit are more than is left of kXmpNewNamespacesPerRun, throws
    // kXmpErrPacketRefused with the reason, one that is not well formed
    // kXmpErrBadXml with the check's reason where it has one, and the
    // toolkit sees neither.
    void ParseFromBuffer(const char* buffer, uint32_t size, uint32_t options = 0);
    // Empty newline and indent mean the defaults.
    void SerializeToBuffer(tStringObj* out, uint32_t options, uint32_t padding, const char* newline = "",
                           const char* indent = "", int32_t baseIndent = 0) const;

    bool DoesPropertyExist(const char* ns, const char* name) const;
    // Found or not; value and options may be null. A composite property is
    // found with an empty value.
    bool GetProperty(const char* ns, const char* name, tStringObj* value, uint32_t* options) const;
    // A value that is no integer throws.
    bool GetProperty_Int(const char* ns, const char* name, int32_t* value, uint32_t* options) const;

    // options: 0 for a simple value; a struct or array form creates an empty
    // composite node (the value must then be empty).
    void SetProperty(const char* ns, const char* name, const char* value, uint32_t options = 0);
    void SetProperty(const char* ns, const char* name, const tStringObj& value, uint32_t options = 0);
    void SetProperty_Int(const char* ns, const char* name, int32_t value, uint32_t options = 0);
    void SetProperty_Bool(const char* ns, const char* name, bool value, uint32_t options = 0);
    // A missing property is no error.
    void DeleteProperty(const char* ns, const char* name);
    // Creates the array with arrayOptions (kXmpArrayUnordered or
    // kXmpArrayOrdered) when it is missing.
    void AppendArrayItem(const char* ns, const char* arrayName, uint32_t arrayOptions, const char* itemValue,
                         uint32_t itemOptions = 0);
    // The item of a language alternative for specificLang ("x-default").
    void SetLocalizedText(const char* ns, const char* altTextName, const char* genericLang, const char* specificLang,
                          const char* value, uint32_t options = 0);

    // No property left.
    void Erase();
    bool IsEmpty() const;

private:
    friend class TXMPIterator<tStringObj>;
    friend class TXMPUtils<tStringObj>;
    friend class TXMPFiles<tStringObj>;

    XmpMetaHandle mXmp;
};

// Iterates one namespace (or the whole object when ns is empty) below
// propName (empty: the whole namespace). The nodes are taken when the
// iterator is made, so the caller may delete properties while iterating.
template <class tStringObj>
class TXMPIterator {
public:
    TXMPIterator(const TXMPMeta<tStringObj>& meta, const char* ns, const char* propName, uint32_t options = 0);

    // Each node's namespace, path with its prefix ("tiff:Make"), value and
    // options; false at the end. Any of them may be null.
    bool Next(tStringObj* ns = nullptr, tStringObj* path = nullptr, tStringObj* value = nullptr,
              uint32_t* options = nullptr);

private:
    struct Node {
        std::string ns, path, value;
        uint32_t options;
    };
    std::vector<Node> mNodes;
    size_t mNext = 0;
};

template <class tStringObj>
class TXMPUtils {
public:
    // Merges every top-level property of the template into the working
    // object as a deep copy (arrays, structures, language alternatives and
    // qualifiers included): existing ones are replaced when
    // kXmpTemplateReplaceExisting is set, missing ones added when
    // kXmpTemplateAddNew is. Only merges that include internal properties
    // are supported. A null working object throws id 4.
    static void ApplyTemplate(TXMPMeta<tStringObj>* working, const TXMPMeta<tStringObj>& templ, uint32_t actions);
};

using SXMPMeta = TXMPMeta<std::string>;
using SXMPIterator = TXMPIterator<std::string>;
using SXMPUtils = TXMPUtils<std::string>;

extern template class TXMPMeta<std::string>;
extern template class TXMPIterator<std::string>;
extern template class TXMPUtils<std::string>;
