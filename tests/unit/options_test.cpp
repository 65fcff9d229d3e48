/*
 * Pins down how command-line arguments become a decision to run or to exit, and the exact text
 * that goes with it. One test fixes the usage text byte for byte. The other feeds a table of
 * argument lists to the parser and compares each outcome. Both lean on the same usage constant, so
 * a change to that text has to be made there, and the program name passed to the parser has to
 * match the one inside it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/options.hpp"

namespace {

// Written for the name "prog". Help rows expect exactly this text with exit code 0; error rows
// expect it after a single line of explanation, with exit code 2.
const std::string kUsage = "Usage of prog:\n  -version\n    \tprint version and exit\n";

// The rows fill these fields by position. The two bools sit side by side, so swapping them would
// still compile and silently change what the rows mean.
struct Case {
    // Without the program name, which is passed to the parser separately.
    std::vector<std::string> args;
    // False for help as well as for errors; the exit code tells the two apart.
    bool run;
    // Compared only when run is true; the rows that stop carry false as a filler.
    bool version;
    // Compared only when run is false.
    int exitCode;
    // Compared in every row, so an accepted command line must also leave the text empty.
    std::string errText;
};

TEST(Options, UsageTextLayout) {
    EXPECT_EQ(qh::usageText("prog"), kUsage);
    // The name appears as given, directories included, not cut down to its last element.
    EXPECT_EQ(
        qh::usageText("/usr/local/bin/quorrel-helper"),
        "Usage of /usr/local/bin/quorrel-helper:\n  -version\n    \tprint version and exit\n");
}

// Arguments are taken left to right and the first one that ends the parse decides. For
// {"-version", "-nope"} the valid first option does not save the run: the outcome is exit code 2
// and a message naming -nope.
TEST(Options, Table) {
    const std::vector<Case> cases = {
        // Accepted forms.
        {{}, true, false, 0, ""},
        {{"-version"}, true, true, 0, ""},
        {{"--version"}, true, true, 0, ""},
        {{"-version=1"}, true, true, 0, ""},
        {{"-version=t"}, true, true, 0, ""},
        {{"-version=T"}, true, true, 0, ""},
        {{"-version=TRUE"}, true, true, 0, ""},
        {{"--version=true"}, true, true, 0, ""},
        {{"-version=True"}, true, true, 0, ""},
        {{"-version=0"}, true, false, 0, ""},
        {{"-version=f"}, true, false, 0, ""},
        {{"-version=F"}, true, false, 0, ""},
        {{"-version=FALSE"}, true, false, 0, ""},
        {{"-version=false"}, true, false, 0, ""},
        {{"--version=False"}, true, false, 0, ""},
        // The next argument is never a value; "false" ends parsing as a non-option.
        {{"-version", "false"}, true, true, 0, ""},
        // Last occurrence wins.
        {{"-version", "-version=false"}, true, false, 0, ""},
        {{"-version=0", "--version"}, true, true, 0, ""},
        // Parsing stops at a non-option, a lone "-", or after "--"; what follows is ignored.
        {{"x", "-version"}, true, false, 0, ""},
        {{"-", "-version"}, true, false, 0, ""},
        {{"--", "-version"}, true, false, 0, ""},
        {{"--", "--bogus"}, true, false, 0, ""},
        {{"-version", "x", "--bogus"}, true, true, 0, ""},
        {{"-version", "--", "-version=false"}, true, true, 0, ""},
        {{"", "-version"}, true, false, 0, ""},
        // Help, with or without a value, wins over a later bad option but not an earlier one.
        {{"-h"}, false, false, 0, kUsage},
        {{"-help"}, false, false, 0, kUsage},
        {{"--h"}, false, false, 0, kUsage},
        {{"--help"}, false, false, 0, kUsage},
        {{"-help=nonsense"}, false, false, 0, kUsage},
        {{"--help=whatever"}, false, false, 0, kUsage},
        {{"--h="}, false, false, 0, kUsage},
        {{"-h", "--port=1"}, false, false, 0, kUsage},
        {{"--port=1", "-h"}, false, false, 2, "flag provided but not defined: -port\n" + kUsage},
        // Undeclared options are named as written, without hyphens and value.
        {{"--port=1"}, false, false, 2, "flag provided but not defined: -port\n" + kUsage},
        {{"-Version"}, false, false, 2, "flag provided but not defined: -Version\n" + kUsage},
        {{"-v"}, false, false, 2, "flag provided but not defined: -v\n" + kUsage},
        {{"-version", "-x-y=a=b"},
         false,
         false,
         2,
         "flag provided but not defined: -x-y\n" + kUsage},
        {{"-version", "-nope"}, false, false, 2, "flag provided but not defined: -nope\n" + kUsage},
        // Bad boolean values are quoted.
        {{"-version=yes"},
         false,
         false,
         2,
         "invalid boolean value \"yes\" for -version: parse error\n" + kUsage},
        {{"-version="},
         false,
         false,
         2,
         "invalid boolean value \"\" for -version: parse error\n" + kUsage},
        {{"--version= true"},
         false,
         false,
         2,
         "invalid boolean value \" true\" for -version: parse error\n" + kUsage},
        {{"-version=1=1"},
         false,
         false,
         2,
         "invalid boolean value \"1=1\" for -version: parse error\n" + kUsage},
        {{"-version=a\"b\n"},
         false,
         false,
         2,
         "invalid boolean value \"a\\\"b\\n\" for -version: parse error\n" + kUsage},
        // Bad syntax right after the hyphens.
        {{"---version"}, false, false, 2, "bad flag syntax: ---version\n" + kUsage},
        {{"-=1"}, false, false, 2, "bad flag syntax: -=1\n" + kUsage},
        {{"--=x"}, false, false, 2, "bad flag syntax: --=x\n" + kUsage},
        {{"---"}, false, false, 2, "bad flag syntax: ---\n" + kUsage},
        {{"-version", "--=", "-h"}, false, false, 2, "bad flag syntax: --=\n" + kUsage},
    };
    for (const Case& c : cases) {
        // Brackets keep empty arguments and spaces visible in a failure: {"", "-version"} is
        // labelled "[] [-version] ".
        std::string label;
        for (const auto& a : c.args)
            label += "[" + a + "] ";
        SCOPED_TRACE(label);
        const qh::OptionsOutcome o = qh::parseOptions("prog", c.args);
        EXPECT_EQ(o.run, c.run);
        // Only the field that means something for this outcome is checked.
        if (c.run) {
            EXPECT_EQ(o.version, c.version);
        } else {
            EXPECT_EQ(o.exitCode, c.exitCode);
        }
        EXPECT_EQ(o.errText, c.errText);
    }
}

}  // namespace
