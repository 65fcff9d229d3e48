// Name folding with utf8proc: full case folding and canonical decomposition in one pass.
#include <utf8proc.h>
#include <cstdlib>
#include <memory>
#include <new>

#include "sys/fold.hpp"

namespace qh {

std::string foldedName(std::string_view name) {
    if (name.empty())
        return {};
    // With these options, "É" (C3 89) comes out as "e" and U+0301 (65 CC 81).
    utf8proc_uint8_t* out = nullptr;
    const auto options =
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD);
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                     static_cast<utf8proc_ssize_t>(name.size()), &out, options);
    // utf8proc_map allocates with malloc, so free must release it; owned here, the buffer is freed
    // on each way out below.
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (n == UTF8PROC_ERROR_NOMEM)
        throw std::bad_alloc();
    // Other errors, such as malformed UTF-8, hand the name back unfolded, byte for byte.
    if (n < 0)
        return std::string(name);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace qh
