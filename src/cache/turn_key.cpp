#include "cache/turn_key.hpp"

#include "cache/atomic_file.hpp"
#include "sys/fold.hpp"

namespace qh {

std::string writeTurnKey(std::string_view dir, std::string_view name) {
    std::string key;
    key.reserve(dir.size() + name.size() + 1);
    // The directory is folded too: on such a volume one directory has many spellings.
    while (!dir.empty()) {
        const std::size_t slash = dir.find('/');
        key += foldedName(dir.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        key += '/';
        dir.remove_prefix(slash + 1);
    }
    key += '/';
    std::string folded = foldedName(name);
    std::string_view stem = folded;
    while (stem.size() > tempSuffix.size() && stem.ends_with(tempSuffix))
        stem.remove_suffix(tempSuffix.size());
    key += stem;
    return key;
}

}  // namespace qh
