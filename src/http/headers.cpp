#include "http/headers.hpp"

#include <algorithm>

namespace qh {

namespace {
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
    std::string out(key);
    // A name holding anything but token characters is left exactly as given.
    if (!std::all_of(key.begin(), key.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
        return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = (c == '-');
    }
    return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>>::iterator Headers::find(
    std::string_view canonicalKey) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& e) { return e.first == canonicalKey; });
}

void Headers::set(std::string_view key, std::string_view value) {
    if (frozen_) return;
    std::string k = canonicalHeaderKey(key);
    auto it = find(k);
    if (it == entries_.end()) {
        entries_.emplace_back(std::move(k), std::vector<std::string>{std::string(value)});
    } else {
        it->second.assign(1, std::string(value));
    }
}

void Headers::add(std::string_view key, std::string_view value) {
    if (frozen_) return;
    std::string k = canonicalHeaderKey(key);
    auto it = find(k);
    if (it == entries_.end()) entries_.emplace_back(std::move(k), std::vector<std::string>{});
    (it == entries_.end() ? entries_.back() : *it).second.emplace_back(value);
}

void Headers::del(std::string_view key) {
    if (frozen_) return;
    auto it = find(canonicalHeaderKey(key));
    if (it != entries_.end()) entries_.erase(it);
}

std::string_view Headers::get(std::string_view key) const {
    std::string k = canonicalHeaderKey(key);
    for (const auto& e : entries_)
        if (e.first == k && !e.second.empty()) return e.second.front();
    return {};
}

bool Headers::has(std::string_view key) const {
    std::string k = canonicalHeaderKey(key);
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == k; });
}

}  // namespace qh
