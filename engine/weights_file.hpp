// engine/weights_file.hpp: where a model directory keeps its weights file,
// and the check that it is there, which both model classes make at
// construction with the same text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/errors.hpp"

namespace corvanet {

inline constexpr std::string_view weights_file_name = "model.safetensors";

// model_dir joined with "model.safetensors": the name alone for an empty
// directory, no doubled "/" when the directory already ends with one.
std::string weights_path(std::string_view model_dir);

// Whether the weights file of model_dir exists (following symbolic links;
// any kind of entry counts). Nothing is opened or read. The error names
// model_dir as given.
std::expected<void, InvalidModelOrPathError> find_weights_file(const std::string& model_dir);

}  // namespace corvanet
