// engine/errors.hpp: the engine's expected failures as plain values that
// carry their complete display text, and the I/O and JSON faults they are
// built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanet {

// The category of an I/O failure; its description is what users read.
enum class IoErrorKind : std::uint8_t {
    PermissionDenied,
    NotFound,
    Interrupted,
    ArgumentListTooLong,
    WouldBlock,
    OutOfMemory,
    ResourceBusy,
    AlreadyExists,
    CrossesDevices,
    NotADirectory,
    IsADirectory,
    InvalidInput,
    ExecutableFileBusy,
    FileTooLarge,
    StorageFull,
    NotSeekable,
    ReadOnlyFilesystem,
    TooManyLinks,
    BrokenPipe,
    Deadlock,
    InvalidFilename,
    Unsupported,
    DirectoryNotEmpty,
    FilesystemLoop,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    NetworkUnreachable,
    ConnectionAborted,
    ConnectionReset,
    NotConnected,
    TimedOut,
    ConnectionRefused,
    HostUnreachable,
    InProgress,
    StaleNetworkFileHandle,
    QuotaExceeded,
    Uncategorized,
};

// Lower case, no final full stop.
std::string_view describe(IoErrorKind kind) noexcept;

// The kind of an operating-system error number on Linux x86-64.
IoErrorKind kind_of_errno(int error_number) noexcept;

// An I/O failure: its kind and the text shown after "Details: ".
class IoError {
public:
    // Reported by the operating system: the C library's message, then
    // " (os error n)".
    static IoError from_os(int error_number);
    // Made from a kind alone: the details repeat the kind's description.
    static IoError from_kind(IoErrorKind kind);
    // Made with a fixed message, or wrapping another error's display text.
    static IoError with_message(IoErrorKind kind, std::string message);

    IoErrorKind kind() const noexcept { return kind_; }
    const std::string& details() const noexcept { return details_; }

private:
    IoError(IoErrorKind kind, std::string details) : kind_(kind), details_(std::move(details)) {}
    IoErrorKind kind_;
    std::string details_;
};

// A fault of the header's JSON reader: what is wrong and, when known, where
// (1-based line and column within the text given to the reader).
struct JsonError {
    std::string description;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;

    // The description, then " at line L column C" when the place is known.
    std::string display() const;
};

// A model object cannot be made from the given directory.
class InvalidModelOrPathError {
public:
    InvalidModelOrPathError(std::string path, std::string message)
        : path_(std::move(path)), message_(std::move(message)) {}

    const std::string& path() const noexcept { return path_; }
    const std::string& message() const noexcept { return message_; }
    // "Invalid model or path to load the model: " + path + ".\n" + message
    std::string display() const;

private:
    std::string path_;
    std::string message_;
};

// The weights file cannot be read or understood.
class LoadError {
public:
    explicit LoadError(std::string message) : message_(std::move(message)) {}
    static LoadError from_io(const IoError& error);
    static LoadError from_json(const JsonError& error);

    const std::string& message() const noexcept { return message_; }
    const std::string& display() const noexcept { return message_; }
    std::string take_message() && noexcept { return std::move(message_); }

private:
    std::string message_;
};

// An embedding call failed.
class EmbedError {
public:
    explicit EmbedError(std::string message) : message_(std::move(message)) {}
    // A failed lazy load surfaces with the load's text unchanged.
    explicit EmbedError(LoadError&& error) : message_(std::move(error).take_message()) {}

    const std::string& message() const noexcept { return message_; }
    const std::string& display() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace corvanet
