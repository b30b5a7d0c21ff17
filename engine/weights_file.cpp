// engine/weights_file.cpp: the weights file's path and its existence check.
#include "engine/weights_file.hpp"

#include <sys/stat.h>

namespace corvanet {

std::string weights_path(std::string_view model_dir) {
    std::string path(model_dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += weights_file_name;
    return path;
}

std::expected<void, InvalidModelOrPathError> find_weights_file(const std::string& model_dir) {
    // A NUL cannot be passed to the file system; cutting the path there
    // would check some other file.
    struct stat status;
    if (model_dir.find('\0') != std::string::npos || ::stat(weights_path(model_dir).c_str(), &status) != 0) {
        return std::unexpected(
            InvalidModelOrPathError(model_dir, "Could not find `model.safetensors` in the specified directory"));
    }
    return {};
}

}  // namespace corvanet
