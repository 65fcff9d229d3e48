// The general way to send a reply's head and a file: the head on its own, then the file.
#include "sys/platform.hpp"
#include "sys/sendfile.hpp"

namespace qh {

SendResult sendHeadWithFile(int sock, std::string_view& head, int fd, std::uint64_t offset,
                            std::uint64_t length) {
    constexpr int noFlags = 0;
    return sendHeadThenFile(sock, head, fd, offset, length, noFlags);
}

}  // namespace qh
