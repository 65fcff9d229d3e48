#pragma once
// The command line: one boolean option, "version". Parsing is pure so that start-up decides
// what to print and with which exit status.
#include <string>
#include <string_view>
#include <vector>

namespace qh {

struct OptionsOutcome {
    // true: start-up goes on (printing the version line first when `version` is set).
    // false: write `errText` to standard error and exit with `exitCode`.
    bool run = true;
    bool version = false;
    int exitCode = 0;
    std::string errText;
};

// `programName` appears only in the usage text.
OptionsOutcome parseOptions(std::string_view programName, const std::vector<std::string>& args);

// "Usage of <programName>:" followed by the option list, newline-terminated.
std::string usageText(std::string_view programName);

}  // namespace qh
