// The general stamp is fstat's, read by the system's own field names (stampOf).
#include <cerrno>

#include "sys/platform.hpp"

namespace qh {

int stampInOneCall(int, FileStamp&) {
    return ENOSYS;
}

}  // namespace qh
