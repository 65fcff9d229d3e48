#pragma once
// A throw-away directory tree for tests that need a real file system, plus a guard for the
// process-wide state (working directory, umask) that some of them change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qh::test {

// A file's whole content, or empty when it cannot be read.
inline std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempTree {
public:
    TempTree() {
        char tmpl[] = "/tmp/qh-test-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        // Compare against the real location: /tmp itself may be a link on some systems.
        char real[PATH_MAX];
        EXPECT_NE(::realpath(tmpl, real), nullptr);
        root_ = real;
    }
    ~TempTree() {
        std::error_code ec;
        // Make read-only directories removable again before deleting the tree.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }

    void dir(const std::string& rel, mode_t mode = 0755) const {
        ASSERT_EQ(::mkdir((root_ + "/" + rel).c_str(), mode), 0) << rel;
    }
    void file(const std::string& rel, const std::string& content = "x") const {
        std::ofstream(root_ + "/" + rel) << content;
        ASSERT_TRUE(std::filesystem::is_regular_file(root_ + "/" + rel)) << rel;
    }
    void link(const std::string& rel, const std::string& target) const {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0) << rel;
    }

private:
    std::string root_;
};

// Restores the working directory and umask on scope exit.
class ProcessStateGuard {
public:
    ProcessStateGuard() : cwd_(::open(".", O_RDONLY | O_DIRECTORY)), mask_(::umask(022)) {
        ::umask(mask_);
    }
    ~ProcessStateGuard() {
        if (cwd_ >= 0) {
            EXPECT_EQ(::fchdir(cwd_), 0);
            ::close(cwd_);
        }
        ::umask(mask_);
    }
    ProcessStateGuard(const ProcessStateGuard&) = delete;
    ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

private:
    int cwd_;
    mode_t mask_;
};

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace qh::test
