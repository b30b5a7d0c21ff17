// Display texts of the error kinds and of I/O and JSON faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "errors.hpp"

namespace corvanet {
namespace {

std::string c_message(int n) { return std::strerror(n); }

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

TEST(ErrorsDisplay, LoadAndEmbedShowTheirMessageAlone) {
    EXPECT_EQ(LoadError("x y").display(), "x y");
    EXPECT_EQ(EmbedError("z").display(), "z");
    EXPECT_EQ(EmbedError(LoadError("from the load")).display(), "from the load");
}

TEST(ErrorsIo, OsErrorsByNumber) {
    const struct {
        int number;
        const char* kind;
    } cases[] = {
        {ENOENT, "entity not found"},
        {EISDIR, "is a directory"},
        {EACCES, "permission denied"},
        {EPERM, "permission denied"},
        {ENOMEM, "out of memory"},
        {ENOTDIR, "not a directory"},
        {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
        {ENAMETOOLONG, "invalid filename"},
        {EOPNOTSUPP, "unsupported"},
        {ENOSYS, "unsupported"},
        {EDQUOT, "quota exceeded"},
        {EIO, "uncategorized error"},
        {12345, "uncategorized error"},
    };
    for (const auto& c : cases) {
        const std::string expected = std::string("IO Error: ") + c.kind + ". Details: " + c_message(c.number) +
                                     " (os error " + std::to_string(c.number) + ")";
        EXPECT_EQ(LoadError::from_io(IoError::from_os(c.number)).display(), expected) << c.number;
    }
}

TEST(ErrorsIo, EveryTabledNumberHasItsOwnKind) {
    // Numbers the table lists map away from the catch-all; a typo in the
    // table would send one of them there.
    const int tabled[] = {EPERM, ENOENT, EINTR, E2BIG, EAGAIN, ENOMEM, EBUSY, EEXIST, EXDEV, ENOTDIR,
                          EISDIR, EINVAL, ETXTBSY, EFBIG, ENOSPC, ESPIPE, EROFS, EMLINK, EPIPE, EDEADLK,
                          ENAMETOOLONG, ENOSYS, ENOTEMPTY, ELOOP, EADDRINUSE, EADDRNOTAVAIL, ENETDOWN,
                          ENETUNREACH, ECONNABORTED, ECONNRESET, ENOTCONN, ETIMEDOUT, ECONNREFUSED,
                          EHOSTUNREACH, EINPROGRESS, ESTALE, EDQUOT, EACCES, EOPNOTSUPP};
    for (int n : tabled) EXPECT_NE(kind_of_errno(n), IoErrorKind::Uncategorized) << n;
    EXPECT_EQ(describe(kind_of_errno(EXDEV)), "cross-device link or rename");
    EXPECT_EQ(describe(kind_of_errno(EROFS)), "read-only filesystem or storage medium");
    EXPECT_EQ(describe(kind_of_errno(ESTALE)), "stale network file handle");
}

TEST(ErrorsIo, KindOnlyFixedMessageAndWrapped) {
    EXPECT_EQ(LoadError::from_io(IoError::from_kind(IoErrorKind::OutOfMemory)).display(),
              "IO Error: out of memory. Details: out of memory");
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
