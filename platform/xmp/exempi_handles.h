// Owning handles over exempi's C objects: the metadata object, the string,
// the iterator, and the toolkit's last error code.
#pragma once

#include <exempi/xmp.h>

#include <memory>
#include <string>
#include <type_traits>

struct XmpMetaDeleter {
    void operator()(XmpPtr p) const {
        if (p) xmp_free(p);
    }
};
struct XmpStringDeleter {
    void operator()(XmpStringPtr p) const {
        if (p) xmp_string_free(p);
    }
};
struct XmpIteratorDeleter {
    void operator()(XmpIteratorPtr p) const {
        if (p) xmp_iterator_free(p);
    }
};

using XmpMetaHandle = std::unique_ptr<std::remove_pointer_t<XmpPtr>, XmpMetaDeleter>;
using XmpStringHandle = std::unique_ptr<std::remove_pointer_t<XmpStringPtr>, XmpStringDeleter>;
using XmpIteratorHandle = std::unique_ptr<std::remove_pointer_t<XmpIteratorPtr>, XmpIteratorDeleter>;

inline XmpStringHandle NewXmpString() { return XmpStringHandle(xmp_string_new()); }

inline std::string XmpStringValue(const XmpStringHandle& s) {
    const char* c = s ? xmp_string_cstr(s.get()) : nullptr;
    return c ? std::string(c) : std::string();
}

// The toolkit's error code of the call that just failed (read it at once).
inline int XmpLastError() { return xmp_get_error(); }
