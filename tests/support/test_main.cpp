/*
 * Runs a named child function if the command line asks for one, otherwise the tests.
 */
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    suite::test::InstallChildDispatcher(argc, argv);
    return RUN_ALL_TESTS();
}
