// test_main.cpp - the unit test binary's entry: an expansion probe when asked, else GoogleTest.
#include <stdio.h>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

int main(int argc, char** argv) {
    int status = 0;
    if (runAsExpansionProbe(&status)) return status;
    prepareTestProcess();
    // One name for the scratch directories of this run, inherited by the
    // children that death tests start.
    if (!variableIsSet("TALVIR_UNIT_RUN_ID")) {
        setVariable("TALVIR_UNIT_RUN_ID", std::to_string(platformProcessId()).c_str());
    }
    // Death tests start the binary anew on every target, as they must on
    // Windows, so a child never inherits a half-copied process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
