// The last pooling step both modules share: the mean, then the division by
// the floored norm.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/pool.hpp"

namespace corvanet {
namespace {

TEST(PoolFinish, MeanThenFlooredNorm) {
    std::vector<float> sum = {6.0f, 8.0f};
    pool::finish(sum.data(), 2, 2, true);
    EXPECT_EQ(sum, (std::vector<float>{0.6f, 0.8f}));

    std::vector<float> tiny = {2e-13f, 0.0f};
    pool::finish(tiny.data(), 2, 2, true);
    EXPECT_EQ(tiny[0], 1e-13f / 1e-12f);

    std::vector<float> none = {0.0f};
    pool::finish(none.data(), 1, 0, false);
    EXPECT_TRUE(std::isnan(none[0]));
    pool::finish(nullptr, 0, 3, true);  // no elements: nothing to touch
}

}  // namespace
}  // namespace corvanet
