// The test programs' main: GoogleTest's, but where a CPU emulator runs the code the
// cases declared unable to run there are left out, each named with its reason in a
// line "skip NAME (reason)" that the run lists at its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testfilter/Emulation.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (emulation::active() && !emulation::leftOut().empty()) {
        std::string filter = GTEST_FLAG_GET(filter);
        std::string negative;
        for (const emulation::LeftOut& out : emulation::leftOut()) {
            negative += (negative.empty() ? "" : ":") + std::string(out.pattern);
            std::printf("skip %s (%s)\n", out.pattern, out.reason);
        }
        filter += (filter.find('-') == std::string::npos ? "-" : ":") + negative;
        GTEST_FLAG_SET(filter, filter);
        std::fflush(stdout);
    }
    return RUN_ALL_TESTS();
}
