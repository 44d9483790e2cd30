#include "base/failure.h"

#include <string>

#include <gtest/gtest.h>

TEST(Failure, KeepsTheFirst)
{
    Failure stFailure = {};
    EXPECT_FALSE(failure::Failed(stFailure));

    // A step that did not fail leaves the record empty.
    failure::GatherCode(&stFailure, 0, "/dev/mtd4");
    EXPECT_FALSE(failure::Failed(stFailure));

    EXPECT_EQ(failure::FailOn(&stFailure, -4, "/dev/mtd5", "range %d changed", 3), -4);
    // Later failures give their own code back, but the record keeps the first.
    EXPECT_EQ(failure::Fail(&stFailure, -1, "later"), -1);
    failure::GatherCode(&stFailure, -6);
    Failure stNext = {};
    (void)failure::FailOn(&stNext, -2, "/dev/mtd2", "next");
    failure::Gather(&stFailure, stNext);
    EXPECT_EQ(stFailure.iCode, -4);
    EXPECT_STREQ(stFailure.szText, "range 3 changed");
    EXPECT_STREQ(stFailure.szDevice, "/dev/mtd5");

    // An empty record takes a gathered one whole.
    Failure stEmpty = {};
    failure::Gather(&stEmpty, stNext);
    EXPECT_EQ(stEmpty.iCode, -2);
    EXPECT_STREQ(stEmpty.szText, "next");
    EXPECT_STREQ(stEmpty.szDevice, "/dev/mtd2");
}

TEST(Failure, BoundedAndOptional)
{
    // Nobody asked why: the code still comes back.
    EXPECT_EQ(failure::Fail(nullptr, -1, "%s", "unheard"), -1);
    failure::Gather(nullptr, Failure{});

    Failure stFailure = {};
    const std::string strLong(FAILURE_TEXT_SIZE + 10, 'x');
    const std::string strDevice(FAILURE_DEVICE_SIZE + 10, 'd');
    (void)failure::FailOn(&stFailure, -1, strDevice.c_str(), "%s", strLong.c_str());
    EXPECT_EQ(std::string(stFailure.szText), strLong.substr(0, FAILURE_TEXT_SIZE - 1));
    EXPECT_EQ(std::string(stFailure.szDevice), strDevice.substr(0, FAILURE_DEVICE_SIZE - 1));
}
