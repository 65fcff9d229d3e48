#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh {

// Header names are stored canonically ("content-type" -> "Content-Type") so handlers can set
// a key in any case and replace what an earlier step set.
std::string canonicalHeaderKey(std::string_view key);

class Headers {
public:
    void set(std::string_view key, std::string_view value);
    void add(std::string_view key, std::string_view value);
    void del(std::string_view key);
    // First value of the key, or empty.
    std::string_view get(std::string_view key) const;
    bool has(std::string_view key) const;
    // After this, changes are ignored: the headers have gone out with the status.
    void freeze() { frozen_ = true; }

    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const {
        return entries_;
    }

private:
    std::vector<std::pair<std::string, std::vector<std::string>>>::iterator find(
        std::string_view canonicalKey);
    std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
    bool frozen_ = false;
};

}  // namespace qh
