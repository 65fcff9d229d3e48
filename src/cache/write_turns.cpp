#include "cache/write_turns.hpp"

#include <string_view>

namespace qh {

KeyedLock& writeTurns() {
    static KeyedLock turns;
    return turns;
}

std::string turnKey(const FilePlace& place) {
    std::string_view name = place.name;
    while (name.size() > tempSuffix.size() && name.ends_with(tempSuffix))
        name.remove_suffix(tempSuffix.size());
    std::string key = place.dir + "/" + std::string(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace qh
