// The DataFlex type each parameter type number of id 23 and id 112 binds as.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/driver_command_esql.h"

namespace {

TEST(ParameterTypeClass, EveryTypeNumberMapsToItsClass) {
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {0, 0}, {1, 1}, {3, 1}, {4, 1}, {5, 1}, {10, 1}, {14, 1}, {18, 1}, {22, 1},
        {2, 2}, {7, 6}, {8, 7}, {9, 7},
        {6, 8}, {19, 8}, {21, 8}, {23, 8}, {-1, 8}, {255, 8},
    };
    for (const auto& [type, dataFlexType] : cases) EXPECT_EQ(ParameterTypeClass(type), dataFlexType) << type;
}

}  // namespace
