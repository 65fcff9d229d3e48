// A system that refuses openat2 with EPERM (the seccomp profile of an older container runtime
// refuses calls it does not know that way) is served as one without the call: every endpoint
// works through the general walk, and what lies outside the root is still refused.
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include "harness.hpp"

using namespace e2e;

TEST(WithoutOpenat2, EveryEndpointWorksThroughTheGeneralWalk) {
#if !defined(__linux__) || !defined(QH_REFUSED_OPENAT2)
    GTEST_SKIP() << "openat2 is refused through LD_PRELOAD, which needs Linux's dynamic loader";
#else
    ServiceOptions o;
    o.env = {std::string("LD_PRELOAD=") + QH_REFUSED_OPENAT2,
             "ASAN_OPTIONS=verify_asan_link_order=0"};
    Service s(o);
    const std::string root = realPath(s.cacheRoot());
    const std::string outside = s.home() + "/outside";
    writeFile(outside, "secret");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/out").c_str()), 0);

    EXPECT_EQ(s.request("POST", "/ensure-dir?path=" + urlEncode(root + "/d/e")).status, 200);
    const auto w = s.request("POST", "/write?path=" + urlEncode(root + "/a/b/c.bin"), "body");
    EXPECT_EQ(w.status, 200) << w.body;
    const auto r = s.get("/file?path=" + urlEncode(root + "/a/b/c.bin"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(s.request("POST", "/reflect", "reflected").status, 200);
    EXPECT_EQ(readFile(root + "/_reflect.bin"), "reflected");
    EXPECT_EQ(s.get("/file?path=" + urlEncode(root + "/missing")).status, 404);
    EXPECT_EQ(s.get("/file?path=" + urlEncode(root + "/out")).status, 403);
    EXPECT_EQ(s.request("POST", "/write?path=" + urlEncode(root + "/out"), "x").status, 403);
    EXPECT_EQ(readFile(outside), "secret");
#endif
}
