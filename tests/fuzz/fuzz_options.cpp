// The option parser must end in exactly one of its outcomes for any argument vector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Arguments are separated by NUL bytes, as in a real argument vector.
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    qh::OptionsOutcome o = qh::parseOptions("prog", args);
    const std::string usage = qh::usageText("prog");
    if (o.run) {
        if (!o.errText.empty() || o.exitCode != 0)
            std::abort();
    } else {
        if (o.exitCode != 0 && o.exitCode != 2)
            std::abort();
        // Every refusal and every help request ends with the usage text.
        if (o.errText.size() < usage.size() ||
            o.errText.compare(o.errText.size() - usage.size(), usage.size(), usage) != 0)
            std::abort();
        if (o.exitCode == 0 && o.errText != usage)
            std::abort();
    }
    return 0;
}
