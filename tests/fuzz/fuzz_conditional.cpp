// The parsers of a file request's Range, If-None-Match, If-Range and date fields must never
// crash, and whatever range they grant must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/conditional.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first 8 bytes choose the file's size (kept small now and then, to reach the edges);
    // the rest is the field.
    std::uint64_t fileSize = 0;
    if (size >= 8) {
        std::memcpy(&fileSize, data, 8);
        data += 8;
        size -= 8;
        if (fileSize & 1)
            fileSize = (fileSize >> 1) % 4096;
    }
    const std::string_view field(reinterpret_cast<const char*>(data), size);

    const qh::RangeRequest r = qh::parseRange(field, fileSize);
    if (r.kind == qh::RangeRequest::satisfiable) {
        if (r.length == 0 || r.first >= fileSize || r.length > fileSize - r.first)
            std::abort();
    } else if (r.first != 0 || r.length != 0) {
        std::abort();
    }

    qh::FileStamp stamp;
    stamp.device = 1;
    stamp.inode = 2;
    stamp.size = fileSize;
    stamp.modified = {3, 4};
    stamp.changed = {5, 6};
    const std::string etag = qh::makeETag(stamp);
    // A field that is exactly the tag always matches, and "*" matches whatever follows none.
    if (!qh::noneMatchHits(etag, etag) || !qh::noneMatchHits("*", etag))
        std::abort();
    (void)qh::noneMatchHits(field, etag);

    if (auto t = qh::parseHttpDate(field)) {
        // Whatever parses formats back to a date that parses to the same second (leap
        // seconds roll over into the next minute).
        const std::string back = qh::formatHttpDate(*t);
        if (qh::parseHttpDate(back) != t)
            std::abort();
    }

    const qh::FileValidators file{etag, 784111777, fileSize, 784111779};
    const qh::FilePlan p = qh::planFileReply({field, field, field, field}, file);
    if (p.answer == qh::FilePlan::partial && (p.first >= fileSize || p.length > fileSize - p.first))
        std::abort();
    return 0;
}
