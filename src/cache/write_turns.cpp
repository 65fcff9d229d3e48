/*
 * Keeps one process-wide lock table, keyed by a target's directory and name.
 */
#include "cache/write_turns.hpp"

#include <string_view>

#include "cache/turn_key.hpp"

namespace qh {

KeyedLock& writeTurns() {
    // Built once, on the first call, even if threads race.
    static KeyedLock turns;
    return turns;
}

std::string turnKey(const FilePlace& place) {
    return writeTurnKey(place.dir, place.name);
}

}  // namespace qh
