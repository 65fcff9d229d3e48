#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/target.hpp"

namespace {

using qh::TargetKind;
using namespace std::string_literals;

TEST(ClassifyTarget, Table) {
    struct Case {
        std::string_view method;
        std::string_view target;
        TargetKind kind;
        std::string path;           // decoded path, or the redirect's Location
        std::string_view rawQuery;  // for `handle`
    };
    const Case cases[] = {
        {"GET", "/health", TargetKind::handle, "/health", ""},
        {"GET", "/file?path=a%20b&x", TargetKind::handle, "/file", "path=a%20b&x"},
        {"GET", "/a%20b", TargetKind::handle, "/a b", ""},
        {"GET", "/a%00b", TargetKind::handle, "/a\0b"s, ""},
        {"GET", "/dir/", TargetKind::handle, "/dir/", ""},
        {"GET", "/?", TargetKind::handle, "/", ""},
        // "*" is OPTIONS' alone; with any other method it is refused.
        {"OPTIONS", "*", TargetKind::asteriskOptions, "", ""},
        {"GET", "*", TargetKind::asterisk, "", ""},
        {"options", "*", TargetKind::asterisk, "", ""},
        // CONNECT to a host and port has no path; CONNECT to a path is an ordinary request,
        // and is never redirected.
        {"CONNECT", "example.com:443", TargetKind::connectToHost, "", ""},
        {"CONNECT", "/a/../b", TargetKind::handle, "/a/../b", ""},
        // Absolute form: the scheme and authority are dropped.
        {"GET", "http://host/health?x=1", TargetKind::handle, "/health", "x=1"},
        {"GET", "http://host", TargetKind::redirect, "/", ""},
        {"GET", "http://host?q=1", TargetKind::redirect, "/?q=1", ""},
        {"GET", "host/health", TargetKind::malformed, "", ""},
        {"GET", "://host/health", TargetKind::malformed, "", ""},
        {"GET", "/a%zz", TargetKind::malformed, "", ""},
        {"GET", "/a/../b%zz", TargetKind::malformed, "", ""},
        // A path not in clean form is redirected to its clean form, query kept when not empty.
        {"GET", "/a/../b", TargetKind::redirect, "/b", ""},
        {"GET", "//file?path=x", TargetKind::redirect, "/file?path=x", ""},
        {"POST", "/./write?", TargetKind::redirect, "/write", ""},
        {"GET", "/a//b/", TargetKind::redirect, "/a/b/", ""},
        {"GET", "/..", TargetKind::redirect, "/", ""},
        // A Location never starts with "//" or "/\\", which URL parsers take for another
        // host: a backslash is percent-encoded, wherever it stands; the query is left alone.
        {"GET", "/\\evil.example/.", TargetKind::redirect, "/%5Cevil.example", ""},
        {"GET", "/./\\evil.example", TargetKind::redirect, "/%5Cevil.example", ""},
        {"GET", "//\\evil.example?x=\\", TargetKind::redirect, "/%5Cevil.example?x=\\", ""},
        {"GET", "/\\//evil.example", TargetKind::redirect, "/%5C/evil.example", ""},
        {"GET", "/\\\\evil/.", TargetKind::redirect, "/%5C%5Cevil", ""},
        {"GET", "/a/../\\evil", TargetKind::redirect, "/%5Cevil", ""},
        {"GET", "/a/..\\b/.", TargetKind::redirect, "/a/..%5Cb", ""},
        {"GET", "http://host//\\evil/.", TargetKind::redirect, "/%5Cevil", ""},
        {"GET", "/%5Cevil/.", TargetKind::redirect, "/%5Cevil", ""},
        {"GET", "/%2F%2Fevil/.", TargetKind::redirect, "/%2F%2Fevil", ""},
        {"GET", "/%5C/../%2F/.", TargetKind::redirect, "/%2F", ""},
        // Already clean: routed as it is, with no Location at all.
        {"GET", "/\\evil.example", TargetKind::handle, "/\\evil.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        const qh::TargetClass got = qh::classifyTarget(c.method, c.target);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.rawQuery, c.rawQuery);
    }
}

}  // namespace
