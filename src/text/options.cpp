/*
 * Turns the command-line arguments into an OptionsOutcome without printing or exiting.
 * parseOptions walks them in order and stops quietly at the first that is not an option. A bad
 * option or a request for help returns at once through failure, with the usage text in errText.
 */
#include "text/options.hpp"

#include <array>

#include "text/escape.hpp"

namespace qh {

namespace {

constexpr std::string_view versionName = "version";

// The boolean spellings clients' launch scripts may use; anything else is an error, not false.
bool parseBool(std::string_view v, bool& out) {
    static constexpr std::array<std::string_view, 6> trues{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> falses{"0",     "f",     "F",
                                                            "FALSE", "false", "False"};
    for (auto t : trues) {
        if (v == t) {
            out = true;
            return true;
        }
    }
    for (auto f : falses) {
        if (v == f) {
            out = false;
            return true;
        }
    }
    return false;
}

OptionsOutcome failure(int exitCode, std::string text) {
    OptionsOutcome o;
    o.run = false;
    o.exitCode = exitCode;
    o.errText = std::move(text);
    return o;
}

}  // namespace

std::string usageText(std::string_view programName) {
    std::string out = "Usage of ";
    out += programName;
    out += ":\n  -version\n    \tprint version and exit\n";
    return out;
}

OptionsOutcome parseOptions(std::string_view programName, const std::vector<std::string>& args) {
    OptionsOutcome outcome;
    for (const std::string& arg : args) {
        // An empty argument or a lone "-" is no option. The size check also makes rest[0] below
        // valid.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::string_view rest(arg);
        rest.remove_prefix(1);
        if (rest[0] == '-') {
            if (rest.size() == 1)
                break;  // "--" ends the options and is itself consumed
            rest.remove_prefix(1);
        }
        if (rest[0] == '-' || rest[0] == '=')
            return failure(2, "bad flag syntax: " + arg + "\n" + usageText(programName));

        std::string_view name = rest;
        std::string_view value;
        bool hasValue = false;
        // Only the first '=' splits: "-version=a=b" has the value "a=b". "-version=" has an empty
        // value, which parseBool refuses.
        if (auto eq = rest.find('='); eq != std::string_view::npos) {
            name = rest.substr(0, eq);
            value = rest.substr(eq + 1);
            hasValue = true;
        }

        if (name == versionName) {
            // Without a value the option means true. The last one wins, so "-version
            // -version=false" leaves it false.
            bool b = true;
            if (hasValue && !parseBool(value, b)) {
                // The value is quoted because it may hold control bytes that would garble the
                // message.
                return failure(2, "invalid boolean value " + quote(value) + " for -" +
                                      std::string(versionName) + ": parse error\n" +
                                      usageText(programName));
            }
            outcome.version = b;
            continue;
        }
        // Help was asked for, so the status is 0 rather than 2; a value, as in "-help=x", is
        // ignored.
        if (name == "h" || name == "help")
            return failure(0, usageText(programName));
        return failure(2, "flag provided but not defined: -" + std::string(name) + "\n" +
                              usageText(programName));
    }
    return outcome;
}

}  // namespace qh
