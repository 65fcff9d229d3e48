#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// Header names are stored canonically ("content-type" -> "Content-Type") so handlers can set
// a key in any case and replace what an earlier step set.
std::string canonicalHeaderKey(std::string_view key);

struct HeaderField {
    std::string key;  // canonical
    std::string value;
};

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

    // One entry per value, in the order they were added; a key given several values appears
    // once per value.
    const std::vector<HeaderField>& entries() const { return entries_; }

private:
    std::vector<HeaderField> entries_;
    bool frozen_ = false;
};

}  // namespace qh
