#include <gtest/gtest.h>
#include "ZHostSystem.h"
TEST(HostSystem, Smoke) { EXPECT_NE(ZHostSystem::Root(), ""); }
