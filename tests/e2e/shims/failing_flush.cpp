// Preloaded into the service (LD_PRELOAD) by the end-to-end tests: every call that asks for a
// file's data to reach stable storage, or to start on its way there, fails as it does on a
// disk that has reported an I/O error. The service must then answer with the failure and leave
// the file it was replacing as it was.
//
// No system header declares these here, so the definitions need not match glibc's exception
// specifications; C linkage makes them the ones the service's calls bind to.
#include <sys/types.h>

#include <cerrno>

namespace {
int failed() {
    errno = EIO;
    return -1;
}
}  // namespace

extern "C" {
int fsync(int) {
    return failed();
}
int fdatasync(int) {
    return failed();
}
int syncfs(int) {
    return failed();
}
int sync_file_range(int, off64_t, off64_t, unsigned int) {
    return failed();
}
}
