#include <gtest/gtest.h>

#include "e2e/harness.h"

TEST(Harness, RunsTheBinary)
{
    e2e::drive d;
    auto r = d.run("");
    EXPECT_GE(r.status, 0);
}
