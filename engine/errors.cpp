// engine/errors.cpp: display texts of the error kinds, and the text of I/O
// and JSON faults as users read them.
#include "engine/errors.hpp"

#include <cerrno>
#include <cstring>

#include "engine/utf8.hpp"

namespace corvanet {

namespace {

// Appends text with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart.
void append_utf8_lossy(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    // The loop header has no increment: i moves by the length utf8_step reports, so that length
    // must be at least 1 even for an invalid sequence, or the loop would not end.
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(s + i, text.size() - i);
        // A valid sequence is copied as it is; an invalid one becomes three bytes, so the output
        // can be longer than the input. The bytes 61 FF 62 come out as 61 EF BF BD 62.
        out.append(step.valid ? text.substr(i, step.length) : std::string_view("\xEF\xBF\xBD"));
        i += step.length;
    }
}

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a newly added kind. The views refer to string literals and stay valid for the whole run.
std::string_view describe(IoErrorKind kind) noexcept {
    switch (kind) {
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::ArgumentListTooLong: return "argument list too long";
        case IoErrorKind::WouldBlock: return "operation would block";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::ResourceBusy: return "resource busy";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::CrossesDevices: return "cross-device link or rename";
        case IoErrorKind::NotADirectory: return "not a directory";
        case IoErrorKind::IsADirectory: return "is a directory";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::ExecutableFileBusy: return "executable file busy";
        case IoErrorKind::FileTooLarge: return "file too large";
        case IoErrorKind::StorageFull: return "no storage space";
        case IoErrorKind::NotSeekable: return "seek on unseekable file";
        case IoErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
        case IoErrorKind::TooManyLinks: return "too many links";
        case IoErrorKind::BrokenPipe: return "broken pipe";
        case IoErrorKind::Deadlock: return "deadlock";
        case IoErrorKind::InvalidFilename: return "invalid filename";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
        case IoErrorKind::FilesystemLoop: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case IoErrorKind::AddrInUse: return "address in use";
        case IoErrorKind::AddrNotAvailable: return "address not available";
        case IoErrorKind::NetworkDown: return "network down";
        case IoErrorKind::NetworkUnreachable: return "network unreachable";
        case IoErrorKind::ConnectionAborted: return "connection aborted";
        case IoErrorKind::ConnectionReset: return "connection reset";
        case IoErrorKind::NotConnected: return "not connected";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::ConnectionRefused: return "connection refused";
        case IoErrorKind::HostUnreachable: return "host unreachable";
        case IoErrorKind::InProgress: return "in progress";
        case IoErrorKind::StaleNetworkFileHandle: return "stale network file handle";
        case IoErrorKind::QuotaExceeded: return "quota exceeded";
        case IoErrorKind::Uncategorized: return "uncategorized error";
    }
    // Reached when kind holds a number that is no enumerator, for instance after a cast from an
    // integer.
    return "uncategorized error";
}

// Different numbers can share a kind, so the mapping cannot be reversed; from_os keeps the number
// itself in its text.
IoErrorKind kind_of_errno(int error_number) noexcept {
    switch (error_number) {
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case ENOENT: return IoErrorKind::NotFound;
        case EINTR: return IoErrorKind::Interrupted;
        case E2BIG: return IoErrorKind::ArgumentListTooLong;
        // EWOULDBLOCK has the same value on Linux; a case for it would be a duplicate label and
        // fail to compile.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EBUSY: return IoErrorKind::ResourceBusy;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EXDEV: return IoErrorKind::CrossesDevices;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case ENOSPC: return IoErrorKind::StorageFull;
        case ESPIPE: return IoErrorKind::NotSeekable;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case EMLINK: return IoErrorKind::TooManyLinks;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EDEADLK: return IoErrorKind::Deadlock;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case EINPROGRESS: return IoErrorKind::InProgress;
        case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
        case EDQUOT: return IoErrorKind::QuotaExceeded;
        // EIO, for example, ends here; its message still reaches the user through the details that
        // from_os builds.
        default: return IoErrorKind::Uncategorized;
    }
}

IoError IoError::from_os(int error_number) {
    // The message as strerror_r leaves it in a 128-byte buffer.
    char buffer[128] = {};
    // This is the GNU form, which returns a pointer to the message and may leave buffer untouched
    // when it can hand out a fixed string. Read message, not buffer.
    const char* message = strerror_r(error_number, buffer, sizeof buffer);
    // A fixed string may be longer than the buffer, so it is cut at 127 bytes, as if it had been
    // copied there. The cut can split a multi-byte character, which append_utf8_lossy then turns
    // into U+FFFD.
    std::string_view text(message, strnlen(message, sizeof buffer - 1));
    std::string details;
    append_utf8_lossy(details, text);
    details += " (os error ";
    details += std::to_string(error_number);
    details += ')';
    // For ENOENT, which is 2, this gives NotFound and, in the C locale, "No such file or directory
    // (os error 2)".
    return IoError(kind_of_errno(error_number), std::move(details));
}

IoError IoError::from_kind(IoErrorKind kind) { return IoError(kind, std::string(describe(kind))); }

// The message is kept byte for byte: unlike from_os, this neither replaces ill-formed UTF-8 nor
// adds a number.
IoError IoError::with_message(IoErrorKind kind, std::string message) {
    return IoError(kind, std::move(message));
}

std::string JsonError::display() const {
    std::string text = description;
    if (line && column) {
        text += " at line ";
        text += std::to_string(*line);
        text += " column ";
        text += std::to_string(*column);
    }
    return text;
}

std::string InvalidModelOrPathError::display() const {
    std::string text = "Invalid model or path to load the model: ";
    text += path_;
    text += ".\n";
    text += message_;
    return text;
}

// Joins the kind's description and the details, so ENOENT by way of from_os reads "IO Error:
// entity not found. Details: No such file or directory (os error 2)". An error made by from_kind
// shows the same words twice.
LoadError LoadError::from_io(const IoError& error) {
    std::string text = "IO Error: ";
    text += describe(error.kind());
    text += ". Details: ";
    text += error.details();
    return LoadError(std::move(text));
}

LoadError LoadError::from_json(const JsonError& error) { return LoadError("SerDe Error: " + error.display()); }

}  // namespace corvanet
