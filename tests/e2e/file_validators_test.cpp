// GET and HEAD /file as browsers and media elements use it: validators, 304, ranges, and what
// stays ahead of them (an unfinished PNG).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <random>

#include "cache/limits.hpp"
#include "harness.hpp"
#include "http/conditional.hpp"
#include "settled.hpp"

using namespace e2e;

namespace {

const std::string exposed = "Accept-Ranges, Content-Range, ETag, Last-Modified";

// Sets a file's modification time to the nanosecond.
void setMtime(const std::string& path, time_t sec, long nsec) {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class FileValidators : public SharedService {
protected:
    static std::string target(const std::string& path) { return "/file?path=" + urlEncode(path); }
};

// Every reply that describes the file carries its validators and what a page may read.
void expectDescribed(const Reply& r, const std::string& etag, const std::string& lastModified,
                     const std::string& what) {
    EXPECT_EQ(r.header("ETag"), etag) << what;
    EXPECT_EQ(r.header("Last-Modified"), lastModified) << what;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << what;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << what;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), exposed) << what;
}

}  // namespace

// Each row for GET and HEAD, on a file read whole and on one sent from its descriptor, all on
// one kept-alive connection: a 304, 206 or 416 that carried a stray byte would break the next
// reply.
TEST_F(FileValidators, ConditionalAndRangeTable) {
    for (std::size_t size : {std::size_t{4096}, std::size_t{qh::wholeReadLimit} * 4}) {
        const std::string path = root + "/table-" + std::to_string(size) + ".bin";
        const std::string content = randomBytes(size, static_cast<unsigned>(size));
        writeFile(path, content);
        // A whole second, so that the date one second before it is a different second.
        setMtime(path, 1700000000, 123456789);
        const std::string n = std::to_string(size);
        Reply first = settledReply(*service, target(path));
        ASSERT_EQ(first.status, 200);
        const std::string etag = first.header("ETag"), lm = first.header("Last-Modified");
        ASSERT_EQ(lm, "Tue, 14 Nov 2023 22:13:20 GMT");
        ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;
        const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";

        struct Row {
            std::string what, headers;
            int status;
            std::string body, contentRange, log;
        };
        const std::string whole = "200 served " + n + " bytes from " + path;
        const std::string notModified = "304 not modified: " + path;
        const std::vector<Row> rows = {
            {"no condition", "", 200, content, "", whole},
            {"matching tag", "If-None-Match: " + etag + "\r\n", 304, "", "", notModified},
            {"weak form of the tag", "If-None-Match: W/" + etag + "\r\n", 304, "", "", notModified},
            {"tag in a list", "If-None-Match: \"x\", " + etag + "\r\n", 304, "", "", notModified},
            {"any tag", "If-None-Match: *\r\n", 304, "", "", notModified},
            {"other tag", "If-None-Match: \"x\"\r\n", 200, content, "", whole},
            {"same date", "If-Modified-Since: " + lm + "\r\n", 304, "", "", notModified},
            {"obsolete date form", "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", 304,
             "", "", notModified},
            {"asctime date form", "If-Modified-Since: Tue Nov 14 22:13:20 2023\r\n", 304, "", "",
             notModified},
            {"earlier date", "If-Modified-Since: " + earlier + "\r\n", 200, content, "", whole},
            {"other tag outranks a matching date",
             "If-None-Match: \"x\"\r\nIf-Modified-Since: " + lm + "\r\n", 200, content, "", whole},
            {"matching tag outranks a range", "If-None-Match: " + etag + "\r\nRange: bytes=0-9\r\n",
             304, "", "", notModified},
            {"first ten bytes", "Range: bytes=0-9\r\n", 206, content.substr(0, 10),
             "bytes 0-9/" + n, "206 served bytes 0-9/" + n + " from " + path},
            {"last ten bytes", "Range: bytes=-10\r\n", 206, content.substr(size - 10),
             "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + "/" + n,
             "206 served bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) +
                 "/" + n + " from " + path},
            {"from the middle on", "Range: bytes=100-\r\n", 206, content.substr(100),
             "bytes 100-" + std::to_string(size - 1) + "/" + n,
             "206 served bytes 100-" + std::to_string(size - 1) + "/" + n + " from " + path},
            {"past the end", "Range: bytes=" + n + "-\r\n", 416, "range not satisfiable\n",
             "bytes */" + n, "416 range not satisfiable (" + n + " bytes): " + path},
            {"several ranges", "Range: bytes=0-1,5-6\r\n", 200, content, "", whole},
            {"malformed range", "Range: bytes=9-1\r\n", 200, content, "", whole},
            {"another unit", "Range: items=0-1\r\n", 200, content, "", whole},
            {"If-Range with the tag", "Range: bytes=0-9\r\nIf-Range: " + etag + "\r\n", 206,
             content.substr(0, 10), "bytes 0-9/" + n,
             "206 served bytes 0-9/" + n + " from " + path},
            {"If-Range with the date", "Range: bytes=0-9\r\nIf-Range: " + lm + "\r\n", 206,
             content.substr(0, 10), "bytes 0-9/" + n,
             "206 served bytes 0-9/" + n + " from " + path},
            {"If-Range with a stale tag", "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n", 200, content,
             "", whole},
            {"If-Range with a stale date", "Range: bytes=0-9\r\nIf-Range: " + earlier + "\r\n", 200,
             content, "", whole},
        };
        Client c(service->port());
        for (const auto& row : rows) {
            for (const std::string method : {"GET", "HEAD"}) {
                const std::string what = method + " " + row.what + " (" + n + " bytes)";
                mark_ = service->logMark();
                auto r = c.request(method, target(path), "", row.headers);
                ASSERT_TRUE(r) << what;
                EXPECT_EQ(r->status, row.status) << what;
                EXPECT_FALSE(r->closed) << what;
                const bool head = method == "HEAD";
                EXPECT_TRUE(r->body == (head ? "" : row.body))
                    << what << ": got " << r->body.size() << " bytes: " << r->body.substr(0, 40);
                expectDescribed(*r, etag, lm, what);
                EXPECT_EQ(r->header("Content-Range"), row.contentRange) << what;
                if (row.status == 304) {
                    EXPECT_FALSE(r->has("Content-Length")) << what;
                    EXPECT_FALSE(r->has("Content-Type")) << what;
                } else {
                    EXPECT_EQ(r->header("Content-Length"), std::to_string(row.body.size())) << what;
                    EXPECT_EQ(r->header("Content-Type"), row.status == 416
                                                             ? "text/plain; charset=utf-8"
                                                             : "application/octet-stream")
                        << what;
                }
                EXPECT_EQ(newLines(2), (std::vector<std::string>{method + " /file", row.log}))
                    << what;
            }
        }
        // The connection is still in step after all of it.
        auto health = c.request("GET", "/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->body, "ok");
    }
}

// A file replaced by a rename (a new inode), even with the same size and time, and a file
// rewritten in place within the same second, each get a new tag: the old one no longer
// matches, and a stale If-Range gets the whole new file rather than a piece of it.
TEST_F(FileValidators, ATagNeverOutlivesTheContent) {
    const std::string path = root + "/changing.bin";
    writeFile(path, std::string(1000, 'a'));
    setMtime(path, 1700000000, 5);
    const std::string tag1 = settledReply(*service, target(path)).header("ETag");

    const std::string fresh = root + "/changing.new";
    writeFile(fresh, std::string(1000, 'b'));
    setMtime(fresh, 1700000000, 5);
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    Reply replaced = service->get(target(path), "If-None-Match: " + tag1 + "\r\n");
    EXPECT_EQ(replaced.status, 200);
    EXPECT_EQ(replaced.body, std::string(1000, 'b'));
    const std::string tag2 = settledReply(*service, target(path)).header("ETag");
    EXPECT_NE(tag2, tag1);

    {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "c", 1, 0), 1);
        close(fd);
    }
    setMtime(path, 1700000000, 6);
    Reply rewritten = service->get(target(path), "Range: bytes=0-4\r\nIf-Range: " + tag2 + "\r\n");
    EXPECT_EQ(rewritten.status, 200);
    EXPECT_EQ(rewritten.body, "c" + std::string(999, 'b'));
    const std::string tag3 = settledReply(*service, target(path)).header("ETag");
    EXPECT_NE(tag3, tag2);
    EXPECT_NE(tag3, tag1);
    // The tag stays the same while nothing changes.
    EXPECT_EQ(service->get(target(path), "If-None-Match: " + tag3 + "\r\n").status, 304);
}

// A modification time in the future (a file copied with its times from a machine whose clock
// ran ahead) is never sent as it is: no Last-Modified later than the reply's Date. A date from
// the future that a client still holds vouches for nothing once the file is replaced.
TEST_F(FileValidators, NoDateFromTheFuture) {
    const std::string path = root + "/ahead.bin";
    writeFile(path, std::string(100, 'a'));
    setMtime(path, 4102444800, 0);  // 2100-01-01
    const Reply ahead = settledReply(*service, target(path));
    const auto lastModified = qh::parseHttpDate(ahead.header("Last-Modified"));
    const auto date = qh::parseHttpDate(ahead.header("Date"));
    ASSERT_TRUE(lastModified && date)
        << ahead.header("Last-Modified") << " / " << ahead.header("Date");
    EXPECT_LT(*lastModified, *date);

    ASSERT_EQ(
        service->request("POST", "/write?path=" + urlEncode(path), std::string(100, 'b')).status,
        200);
    for (const std::string& since : {std::string("Fri, 01 Jan 2100 00:00:00 GMT"),
                                     std::string("Fri, 31 Dec 9999 23:59:59 GMT")}) {
        const Reply r = service->get(target(path), "If-Modified-Since: " + since + "\r\n");
        EXPECT_EQ(r.status, 200) << since;
        EXPECT_EQ(r.body, std::string(100, 'b')) << since;
    }
}

// A system that refuses statx (EPERM from an older container runtime's seccomp profile) is
// served through fstat: the same validators, without a birth time.
TEST(FileValidatorsWithoutStatx, ServedThroughFstat) {
#if !defined(__linux__) || !defined(QH_REFUSED_STATX)
    GTEST_SKIP() << "statx is refused through LD_PRELOAD, which needs Linux's dynamic loader";
#else
    ServiceOptions o;
    o.env = {std::string("LD_PRELOAD=") + QH_REFUSED_STATX,
             "ASAN_OPTIONS=verify_asan_link_order=0"};
    Service s(o);
    const std::string path = realPath(s.cacheRoot()) + "/plain.bin";
    writeFile(path, "0123456789");
    setMtime(path, 1700000000, 0);
    const std::string target = "/file?path=" + urlEncode(path);
    const Reply r = settledReply(s, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(s.get(target, "If-None-Match: " + r.header("ETag") + "\r\n").status, 304);
    EXPECT_EQ(s.get(target, "Range: bytes=8-\r\nIf-Range: " + r.header("ETag") + "\r\n").body,
              "89");
#endif
}

// A finished image is not read again while its tag stands; rewritten in place to an unfinished
// one of the same size, its modification time set back as a writer may, it is refused again
// once settled, whatever the request asks. A verdict kept by name, inode, size and
// modification time would answer these from the old image.
TEST_F(FileValidators, AnImageRewrittenInPlaceIsJudgedAgain) {
    const std::string pngSig = "\x89PNG\r\n\x1a\n";
    const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    for (std::size_t size : {std::size_t{100}, std::size_t{qh::wholeReadLimit} * 4}) {
        const std::string what = std::to_string(size) + " bytes";
        const std::string path = root + "/rewritten-" + std::to_string(size) + ".png";
        writeFile(path, pngSig + randomBytes(size - pngSig.size() - iend.size(), 7) + iend);
        setMtime(path, 1700000000, 5);
        const std::string tag = settledReply(*service, target(path)).header("ETag");
        const std::string asks[] = {
            "",
            "If-None-Match: " + tag + "\r\n",
            "Range: bytes=0-7\r\n",
            "Range: bytes=0-7\r\nIf-Range: " + tag + "\r\n",
        };
        const int finished[] = {200, 304, 206, 206};
        for (std::size_t i = 0; i < std::size(asks); ++i)
            ASSERT_EQ(service->get(target(path), asks[i]).status, finished[i]) << what << asks[i];

        {
            const int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, "unfinished..", 12, static_cast<off_t>(size - 12)), 12);
            close(fd);
        }
        setMtime(path, 1700000000, 5);
        // A file changed after it, with whole-second times, settles no sooner than it does.
        const std::string later = path + ".later";
        writeFile(later, "x");
        setMtime(later, 1700000000, 0);
        settledReply(*service, target(later));
        for (const auto& ask : asks) {
            const Reply r = service->get(target(path), ask);
            EXPECT_EQ(r.status, 503) << what << " " << ask;
            EXPECT_EQ(r.body.substr(0, 64), "png write in progress\n") << what << " " << ask;
        }
    }
}

// The PNG test comes first: an unfinished image is refused whatever the request asks, and the
// refusals before it (missing, outside) stay what they are.
TEST_F(FileValidators, RefusalsComeBeforeConditions) {
    const std::string pngSig = "\x89PNG\r\n\x1a\n";
    const std::string conditions[] = {
        "If-None-Match: *\r\n",
        "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n",
        "Range: bytes=0-7\r\n",
        "Range: bytes=999999999-\r\n",
        "Range: bytes=0-7\r\nIf-Range: Fri, 31 Dec 9999 23:59:59 GMT\r\n",
    };
    for (std::size_t size : {std::size_t{100}, std::size_t{qh::wholeReadLimit} * 4}) {
        const std::string path = root + "/unfinished-" + std::to_string(size) + ".png";
        writeFile(path, pngSig + randomBytes(size - pngSig.size(), 5));
        for (const auto& cond : conditions) {
            for (const std::string method : {"GET", "HEAD"}) {
                const std::string what =
                    method + " " + cond + " on " + std::to_string(size) + " bytes";
                mark_ = service->logMark();
                Reply r = service->request(method, target(path), "", cond);
                EXPECT_EQ(r.status, 503) << what;
                EXPECT_FALSE(r.has("ETag")) << what;
                EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
                EXPECT_EQ(newLines(2),
                          (std::vector<std::string>{method + " /file", "503 PNG truncated (" +
                                                                           std::to_string(size) +
                                                                           " bytes, no IEND yet)"}))
                    << what;
            }
        }
    }
    for (const auto& cond : conditions) {
        EXPECT_EQ(service->get(target(root + "/missing.bin"), cond).status, 404) << cond;
        EXPECT_EQ(service->get(target("/etc/passwd"), cond).status, 403) << cond;
    }
}
