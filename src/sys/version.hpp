#pragma once
#include <string_view>

namespace qh {

// Printed in the version line and in the start-up log line.
inline constexpr std::string_view buildVersion = "2.0.0-cpp";
inline constexpr std::string_view programName = "quorrel-helper";
// The pair is fixed rather than detected: the line reads the same from each half of the
// universal binary (arm64 and x86_64) that ships.
inline constexpr std::string_view platformPair = "darwin/amd64";
inline constexpr int standalonePort = 47823;

}  // namespace qh
