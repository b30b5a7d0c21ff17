// engine/internal_failure.hpp: the exception for a violated bound or
// invariant. It is not an error value: it abandons the whole call and is
// caught only at the Python boundary, which reports it with its source
// location.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <utility>

namespace corvanet {

class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message,
                             std::source_location where = std::source_location::current())
        : message_(std::move(message)), where_(where) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

}  // namespace corvanet
