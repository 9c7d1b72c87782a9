// The bounded pass every XMP packet from outside (a sidecar, a raw file's own
// packet) takes before the toolkit sees it. The toolkit's parser recurses once
// per nesting level, looks every property up among its siblings and every
// namespace prefix among those it already holds: deep, wide or many-namespace
// packets cost it time and memory without bound, and nesting of some ten
// thousand levels overflows its stack. The pass reads the packet once with
// expat, as the toolkit reads it, and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct XmpPacketLimits {
    size_t bytes;
    uint32_t depth;       // nesting of elements, the outermost one counting 1
    uint32_t nodes;       // elements and attributes, namespace declarations included
    uint32_t properties;  // attributes and child elements (list items aside) of one element
    uint32_t topLevel;    // the same of the elements directly under an rdf:RDF, all together
                          // (the toolkit merges them into one top level)
    uint32_t namespaces;  // distinct namespace names declared
    uint32_t textBreaks;  // pieces the toolkit keeps text in (lines, references, processing
                          // instructions), and the characters it writes back as references
                          // (tab, line feed, carriage return, <, >, &)
};

// Far above any packet a camera or an editor writes (the largest of the test
// data, a converter's, has 12 KB, 10 levels, 233 nodes, some 140 properties
// at the top level and 11 namespaces; a Lightroom sidecar with many local
// corrections some hundred kilobytes, 15 levels, ten thousand nodes, 50
// properties in a correction), and low enough that the toolkit takes a
// fraction of a second at each of them.
inline constexpr XmpPacketLimits kXmpPacketLimits{size_t(4) << 20, 64, 32768, 256, 1024, 128, 262144};

// Over a run, the packets may bring the toolkit no more than this many
// namespaces it does not know yet (TXMPMeta::ParseFromBuffer counts them):
// it keeps every namespace it meets for the life of the process, and one
// whose prefix is taken costs a look at every other that took that prefix,
// so that sidecars of 125 new namespaces each made every file of a batch
// slower than the one before (0.05 s a file at first, 1 s by the 300th).
inline constexpr uint32_t kXmpNewNamespacesPerRun = 4096;

enum class XmpPacketVerdict {
    kFits,
    kRefused,        // past a limit, or a name the toolkit cannot write back; reason says which
    kNotWellFormed,  // the toolkit would refuse it as well
};

struct XmpPacketCheck {
    XmpPacketVerdict verdict = XmpPacketVerdict::kFits;
    // Of kRefused; of kNotWellFormed when the check can tell what the
    // toolkit would refuse (a DOCTYPE, UTF-32, an encoding it does not read
    // or that the bytes do not match), else empty.
    std::string reason;
    std::vector<std::string> namespaces;  // the distinct namespace names the packet declares
};

// The toolkit writes a namespace name and an rdf:about value back as they
// are, unescaped: a packet holding <, &, " or a tab or line break in one
// would make the DNG's packet unreadable (or name another namespace), so it
// is refused.
//
// Otherwise, what the toolkit accepts, this accepts too: input that is not
// UTF-8 goes to expat as it is, and in UTF-8 input the bytes the toolkit
// replaces before its own expat pass (control characters and their numeric
// references, bytes that are no UTF-8, taken as Windows-1252) are replaced
// the same way. A DOCTYPE, UTF-32 text and an encoding declaration that
// expat cannot follow, all of which the toolkit refuses, are not well formed.
// An empty packet fits.
XmpPacketCheck CheckXmpPacket(const char* data, size_t size, const XmpPacketLimits& limits = kXmpPacketLimits);
