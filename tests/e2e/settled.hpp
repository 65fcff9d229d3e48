#pragma once
// A file that changed a moment ago is sent without validators (ETag, Last-Modified) until its
// change is older than the volume's timestamp resolution: up to 2 s where that cannot be known.
#include <chrono>
#include <string>
#include <thread>

#include "harness.hpp"

namespace e2e {

// GETs target until the reply carries both validators (a bounded while); the last reply.
inline Reply settledReply(Service& service, const std::string& target) {
    Reply r;
    for (int i = 0; i < 200; ++i) {
        r = service.get(target);
        if (r.has("ETag") && r.has("Last-Modified"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(r.has("ETag") && r.has("Last-Modified")) << target << " never settled";
    return r;
}

}  // namespace e2e
