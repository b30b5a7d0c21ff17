// Display texts of the error kinds and of I/O and JSON faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "engine/errors.hpp"

namespace corvanet {
namespace {

// The C library's text as strerror_r leaves it in a 128-byte buffer.
std::string c_message(int n) {
    char buffer[128] = {};
    // The returned pointer is used, not the buffer, because the GNU strerror_r may return a fixed
    // string and leave the buffer alone. The std::string copies the text before the buffer goes
    // out of scope.
    return strerror_r(n, buffer, sizeof buffer);
}

// The path goes into the text as it is, followed by a full stop and a line feed. Nothing is
// trimmed or escaped: an empty path leaves ": .", a path that ends in a dot shows two, and one
// with its own line feed makes the text three lines.
TEST(ErrorsDisplay, InvalidModelOrPathSpansTwoLines) {
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"models/m", "Invalid model or path to load the model: models/m.\nreason"},
        {"", "Invalid model or path to load the model: .\nreason"},
        {"dir/", "Invalid model or path to load the model: dir/.\nreason"},
        {"a\nb.", "Invalid model or path to load the model: a\nb..\nreason"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InvalidModelOrPathError(c.path, "reason").display(), c.expected);
    }
}

// No prefix is added to either kind. An EmbedError made from a LoadError takes over its text
// unchanged, so a load fault reads the same wherever it surfaces.
TEST(ErrorsDisplay, LoadAndEmbedShowTheirMessageAlone) {
    EXPECT_EQ(LoadError("x y").display(), "x y");
    EXPECT_EQ(EmbedError("z").display(), "z");
    EXPECT_EQ(EmbedError(LoadError("from the load")).display(), "from the load");
}

// Every row of the kind table, both numbers of the shared rows, numbers the
// table lacks, and the one kind made without a number.
TEST(ErrorsIo, KindDescriptionsAndDetails) {
    // Several numbers may share a kind, such as EPERM with EACCES and ENOSYS with EOPNOTSUPP. A
    // number without a kind of its own, including 0 and -1, must still give a full text under the
    // uncategorized kind.
    const struct {
        int number;
        const char* kind;
    } cases[] = {
        {EPERM, "permission denied"},
        {EACCES, "permission denied"},
        {ENOENT, "entity not found"},
        {EINTR, "operation interrupted"},
        {E2BIG, "argument list too long"},
        {EAGAIN, "operation would block"},
        {ENOMEM, "out of memory"},
        {EBUSY, "resource busy"},
        {EEXIST, "entity already exists"},
        {EXDEV, "cross-device link or rename"},
        {ENOTDIR, "not a directory"},
        {EISDIR, "is a directory"},
        {EINVAL, "invalid input parameter"},
        {ETXTBSY, "executable file busy"},
        {EFBIG, "file too large"},
        {ENOSPC, "no storage space"},
        {ESPIPE, "seek on unseekable file"},
        {EROFS, "read-only filesystem or storage medium"},
        {EMLINK, "too many links"},
        {EPIPE, "broken pipe"},
        {EDEADLK, "deadlock"},
        {ENAMETOOLONG, "invalid filename"},
        {ENOSYS, "unsupported"},
        {EOPNOTSUPP, "unsupported"},
        {ENOTEMPTY, "directory not empty"},
        {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
        {EADDRINUSE, "address in use"},
        {EADDRNOTAVAIL, "address not available"},
        {ENETDOWN, "network down"},
        {ENETUNREACH, "network unreachable"},
        {ECONNABORTED, "connection aborted"},
        {ECONNRESET, "connection reset"},
        {ENOTCONN, "not connected"},
        {ETIMEDOUT, "timed out"},
        {ECONNREFUSED, "connection refused"},
        {EHOSTUNREACH, "host unreachable"},
        {EINPROGRESS, "in progress"},
        {ESTALE, "stale network file handle"},
        {EDQUOT, "quota exceeded"},
        {EIO, "uncategorized error"},
        {0, "uncategorized error"},
        {-1, "uncategorized error"},
        {12345, "uncategorized error"},
    };
    for (const auto& c : cases) {
        // The details are taken from the C library at run time, so the test does not depend on its
        // wording for every number. The kind's own description and the number in brackets are
        // spelt out here and checked exactly.
        const std::string expected = std::string("IO Error: ") + c.kind + ". Details: " + c_message(c.number) +
                                     " (os error " + std::to_string(c.number) + ")";
        EXPECT_EQ(LoadError::from_io(IoError::from_os(c.number)).display(), expected) << c.number;
    }
    // The C library's text for the commonest failures, once spelt out.
    EXPECT_EQ(LoadError::from_io(IoError::from_os(ENOENT)).display(),
              "IO Error: entity not found. Details: No such file or directory (os error 2)");
    // EIO is a real error number with a library text, yet its kind is uncategorized, so the two
    // halves of the message come from different sources.
    EXPECT_EQ(LoadError::from_io(IoError::from_os(EIO)).display(),
              "IO Error: uncategorized error. Details: Input/output error (os error 5)");
    // Without a number there is no library text to ask for: the kind's description serves as the
    // details too, and no "(os error ...)" follows.
    EXPECT_EQ(LoadError::from_io(IoError::from_kind(IoErrorKind::OutOfMemory)).display(),
              "IO Error: out of memory. Details: out of memory");
}

// A caller's message takes the place of the details only. The kind's description still comes
// first, and no number is shown.
TEST(ErrorsIo, FixedMessage) {
    EXPECT_EQ(LoadError::from_io(IoError::with_message(IoErrorKind::InvalidInput, "bad thing")).display(),
              "IO Error: invalid input parameter. Details: bad thing");
}

TEST(ErrorsJson, PlaceFollowsTheDescription) {
    EXPECT_EQ(LoadError::from_json(JsonError{"trailing characters", 3, 14}).display(),
              "SerDe Error: trailing characters at line 3 column 14");
    EXPECT_EQ(LoadError::from_json(JsonError{"no place", std::nullopt, std::nullopt}).display(),
              "SerDe Error: no place");
}

}  // namespace
}  // namespace corvanet
