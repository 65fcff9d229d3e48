// Name folding with Core Foundation, part of every macOS: no library to ship beside the agent.
#include <CoreFoundation/CoreFoundation.h>
#include <new>

#include "sys/fold.hpp"
#include "text/utf8.hpp"

namespace qh {

namespace {

bool wellFormed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = decodeUtf8(s, i);
        if (c.length == 0)
            return false;
        i += c.length;
    }
    return true;
}

struct Released {
    CFTypeRef ref;
    ~Released() {
        if (ref)
            CFRelease(ref);
    }
};

}  // namespace

std::string foldedName(std::string_view name) {
    if (name.empty())
        return {};
    // Core Foundation answers NULL both for bytes that are not UTF-8 and for want of memory;
    // only the second may not fall back to the name as it is.
    if (!wellFormed(name))
        return std::string(name);
    CFStringRef text =
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(name.data()),
                                static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false);
    if (!text)
        throw std::bad_alloc();
    const Released textOwned{text};
    CFMutableStringRef folded = CFStringCreateMutableCopy(nullptr, 0, text);
    if (!folded)
        throw std::bad_alloc();
    const Released foldedOwned{folded};
    // Decomposed before and after folding, as canonical caseless matching does: a few
    // combining marks fold only once they stand apart.
    CFStringNormalize(folded, kCFStringNormalizationFormD);
    CFStringFold(folded, kCFCompareCaseInsensitive, nullptr);
    CFStringNormalize(folded, kCFStringNormalizationFormD);

    const CFRange all{0, CFStringGetLength(folded)};
    CFIndex bytes = 0;
    CFStringGetBytes(folded, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &bytes);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    CFStringGetBytes(folded, all, kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(out.data()), bytes, &bytes);
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

}  // namespace qh
