// The weights file of a model directory: the join of its path. Its
// existence check is tested through StaticEmbedding::from_dir.
#include <gtest/gtest.h>

#include "engine/weights_file.hpp"

namespace corvanet {
namespace {

TEST(WeightsPath, JoinRule) {
    EXPECT_EQ(weights_path(""), "model.safetensors");
    EXPECT_EQ(weights_path("m"), "m/model.safetensors");
    EXPECT_EQ(weights_path("m/"), "m/model.safetensors");
    EXPECT_EQ(weights_path("/"), "/model.safetensors");
}

}  // namespace
}  // namespace corvanet
