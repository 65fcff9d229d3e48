// A flush that fails is a failed write: the client hears "sync P.tmp: <reason>" and P keeps
// its old body, since the new one never reached stable storage before it would have taken
// P's name. The service runs with every flush call failing with EIO (a shim preloaded into
// it), which only the dynamic loader of Linux is asked to do here.
#include <climits>
#include <cstdlib>
#include <functional>

#include "cache/limits.hpp"
#include "harness.hpp"

using namespace e2e;

namespace {

// An endpoint that replaces a file through the durable replace: the request target that
// makes it replace the file at the path given, and the file's name in the cache root.
struct Replacing {
    std::string endpoint;
    std::string name;
    std::function<std::string(const std::string& path)> target;
};

const std::vector<Replacing> replacing = {
    {"/write", "flushed.bin",
     [](const std::string& path) { return "/write?path=" + urlEncode(path); }},
    {"/reflect", "_reflect.bin", [](const std::string&) { return std::string("/reflect"); }},
};

}  // namespace

TEST(FailedFlush, IsAnsweredAsAFailedWriteAndLeavesTheTargetAsItWas) {
#if !defined(__linux__) || !defined(QH_FAILING_FLUSH)
    GTEST_SKIP()
        << "flush calls are made to fail through LD_PRELOAD, which needs Linux's dynamic loader";
#else
    ServiceOptions opts;
    // A dynamically linked sanitizer runtime insists on coming first among the loaded
    // libraries; the shim replaces nothing it needs.
    opts.env = {std::string("LD_PRELOAD=") + QH_FAILING_FLUSH,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
    Service service(opts);
    char real[PATH_MAX];
    ASSERT_NE(realpath(service.cacheRoot().c_str(), real), nullptr);
    const std::string root = real;
    // A body stored in one step; one streamed in batches while it arrives; one long enough
    // that flushes run behind the transfer before the last one.
    const std::vector<std::size_t> sizes = {5, 2 * qh::writeBatch + 7, std::size_t{40} << 20};
    for (const Replacing& r : replacing) {
        const std::string path = root + "/" + r.name;
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(r.endpoint + ", " + std::to_string(size) + " bytes");
            writeFile(path, "old body");
            Reply reply = service.request("POST", r.target(path), std::string(size, 'n'));
            EXPECT_EQ(reply.status, 500);
            // /reflect's messages name the diagnostic file itself, as all its others do.
            const std::string shown = r.endpoint == "/reflect" ? path : path + ".tmp";
            EXPECT_EQ(reply.body, "{\"error\":\"sync " + shown + ": input/output error\"}");
            const std::string now = readFile(path);
            EXPECT_TRUE(now == "old body")
                << "the target holds " << now.size() << " bytes: " << now.substr(0, 40);
            EXPECT_FALSE(exists(path + ".tmp"));
        }
    }
#endif
}
