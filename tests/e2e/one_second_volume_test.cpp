// Validators on a volume that stamps files to the whole second: an ext2 image with 128-byte
// inodes, mounted from a loop device inside the cache root. Two versions of a file written
// within one second share every time the volume keeps, and a rename may hand the new version
// the old one's inode: no tag or date the service gave for one version may then be taken for
// the other.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "harness.hpp"
#include "settled.hpp"

using namespace e2e;

namespace {

// Runs a command of the system's own tools, its output dropped; its exit status.
[[maybe_unused]] int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class OneSecondVolume : public SharedService {
protected:
    static void SetUpTestSuite() {
        // A HOME of the suite's own, removed only once the volume inside it is unmounted.
        home_ = makeTempDir();
        ServiceOptions options;
        options.home = home_;
        startService(options);
#if defined(__linux__)
        image_ = makeTempDir();
        mountPoint_ = root + "/onesecond";
        if (mkdir(mountPoint_.c_str(), 0755) != 0) {
            skipReason_ = "cannot make the mount point: " + std::string(std::strerror(errno));
            return;
        }
        const std::string img = image_ + "/ext2.img";
        if (run("truncate -s 8M '" + img + "'") != 0 ||
            run("mkfs.ext2 -q -F -I 128 '" + img + "'") != 0) {
            skipReason_ = "mkfs.ext2 is missing or failed";
            return;
        }
        if (run("mount -t ext2 -o loop '" + img + "' '" + mountPoint_ + "'") != 0) {
            skipReason_ = "mounting a loop device was refused (not root, or no loop devices)";
            return;
        }
        mounted_ = true;
#else
        skipReason_ = "an ext2 volume on a loop device needs Linux";
#endif
    }
    static void TearDownTestSuite() {
        stopService();
#if defined(__linux__)
        if (mounted_ && umount(mountPoint_.c_str()) != 0) {
            ADD_FAILURE() << "umount " << mountPoint_ << ": " << std::strerror(errno);
            return;  // nothing under a volume still mounted is removed
        }
#endif
        mounted_ = false;
        if (!image_.empty())
            removeTree(image_);
        removeTree(home_);
    }
    void SetUp() override {
        SharedService::SetUp();
        if (!mounted_)
            GTEST_SKIP() << skipReason_;
    }

    static std::string fileTarget(const std::string& path) {
        return "/file?path=" + urlEncode(path);
    }
    void write(const std::string& path, const std::string& content) {
        const Reply r = service->request("POST", "/write?path=" + urlEncode(path), content);
        ASSERT_EQ(r.status, 200) << r.body;
    }

    static inline std::string home_, image_, mountPoint_, skipReason_;
    static inline bool mounted_ = false;
};

// Sleeps into the first moments of the next second, so that what follows fits in one. Files
// are stamped from a clock that moves once per tick and may lag the test's by one (10 ms at
// the slowest tick rate): a margin of a few ticks.
void startOfNextSecond() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec) +
                                std::chrono::milliseconds(30));
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

long mtimeNanos(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec.tv_nsec;
#else
    return st.st_mtim.tv_nsec;
#endif
}

// How a file's first version gives way to another of the same size.
enum class Change { replacedTwice, rewrittenInPlace };

}  // namespace

// A version fetched, then changed within the same second (the issue of one-second stamps):
// every validator the first reply carried, sent back, gets the current content whole. Once the
// file has settled, its own validators work again.
TEST_F(OneSecondVolume, NoValidatorOutlivesItsContent) {
    struct Row {
        std::string what;
        Change change;
    };
    const Row rows[] = {
        {"replaced by a rename, twice", Change::replacedTwice},
        {"rewritten in place", Change::rewrittenInPlace},
    };
    for (const Row& row : rows) {
        const std::string path = mountPoint_ + "/f-" + std::to_string(int(row.change)) + ".bin";
        const std::string first(10, 'A'), last(10, 'C');
        Reply firstReply;
        // Each try starts a second afresh; one whose steps straddle a second is tried again.
        bool sameSecond = false;
        for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
            startOfNextSecond();
            write(path, first);
            const struct stat before = statOf(path);
            firstReply = service->get(fileTarget(path), "Range: bytes=0-4\r\n");
            ASSERT_EQ(firstReply.status, 206) << row.what;
            ASSERT_EQ(firstReply.body, "AAAAA") << row.what;
            if (row.change == Change::replacedTwice) {
                write(path, std::string(10, 'B'));
                write(path, last);
            } else {
                const int fd = open(path.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0) << path;
                ASSERT_EQ(pwrite(fd, last.data(), last.size(), 0), 10);
                close(fd);
            }
            const struct stat after = statOf(path);
            ASSERT_EQ(mtimeNanos(after), 0) << "the volume keeps whole seconds";
            sameSecond = after.st_mtime == before.st_mtime;
        }
        ASSERT_TRUE(sameSecond) << row.what << ": no try fitted in one second";

        const std::string tag = firstReply.header("ETag");
        const std::string date = firstReply.header("Last-Modified");
        struct Ask {
            std::string what, headers;
        };
        std::vector<Ask> asks;
        if (!tag.empty()) {
            asks.push_back({"If-None-Match with the first tag", "If-None-Match: " + tag + "\r\n"});
            asks.push_back(
                {"If-Range with the first tag", "Range: bytes=5-\r\nIf-Range: " + tag + "\r\n"});
        }
        if (!date.empty()) {
            asks.push_back(
                {"If-Modified-Since the first date", "If-Modified-Since: " + date + "\r\n"});
            asks.push_back(
                {"If-Range with the first date", "Range: bytes=5-\r\nIf-Range: " + date + "\r\n"});
        }
        for (const Ask& ask : asks) {
            const Reply r = service->get(fileTarget(path), ask.headers);
            EXPECT_EQ(r.status, 200) << row.what << ": " << ask.what;
            EXPECT_EQ(r.body, last) << row.what << ": " << ask.what;
        }

        // Settled, the file is described again, and the description holds.
        const Reply settled = settledReply(*service, fileTarget(path));
        ASSERT_TRUE(settled.has("ETag") && settled.has("Last-Modified")) << row.what;
        EXPECT_EQ(settled.body, last);
        EXPECT_NE(settled.header("ETag"), tag) << row.what;
        EXPECT_EQ(
            service->get(fileTarget(path), "If-None-Match: " + settled.header("ETag") + "\r\n")
                .status,
            304)
            << row.what;
        const Reply part = service->get(
            fileTarget(path),
            "Range: bytes=5-\r\nIf-Range: " + settled.header("Last-Modified") + "\r\n");
        EXPECT_EQ(part.status, 206) << row.what;
        EXPECT_EQ(part.body, last.substr(5)) << row.what;
    }
}
