/*
 * Pins how an IoError reads and what it keeps, depending on how it was made: from a kind alone,
 * from an errno value, or with a message of its own. The three ways differ in the text message()
 * gives and in whether os_code() holds a number.
 */
#include "halvern_sys/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using halvern_sys::IoError;
using halvern_sys::IoErrorKind;

TEST(IoError, KindTextsAreFixed) {
    // Hosts match on these; strerror's texts ("Software caused connection abort") differ.
    EXPECT_EQ(IoError::from_kind(IoErrorKind::OutOfMemory).message(), "out of memory");
    EXPECT_EQ(IoError::from_kind(IoErrorKind::ConnectionAborted).message(), "connection aborted");
    EXPECT_EQ(IoError::from_kind(IoErrorKind::TimedOut).message(), "timed out");
    EXPECT_EQ(IoError::from_kind(IoErrorKind::BrokenPipe).message(), "broken pipe");
    EXPECT_EQ(IoError::from_kind(IoErrorKind::NotFound).os_code(), std::nullopt);
}

TEST(IoError, OsErrorsShowTheirNumberAndKeepAKind) {
    const auto error = IoError::from_os(ENOENT);
    EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(error.kind(), IoErrorKind::NotFound);
    EXPECT_EQ(error.os_code(), ENOENT);
    EXPECT_EQ(IoError::from_os(EACCES).kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(IoError::from_os(ECONNREFUSED).kind(), IoErrorKind::ConnectionRefused);
    // EIO has no closer kind here and falls back to Other; its number is what tells it apart.
    EXPECT_EQ(IoError::from_os(EIO).kind(), IoErrorKind::Other);
}

TEST(IoError, AnOwnMessageIsShownAloneAndKeepsItsKind) {
    const auto error = IoError::with_message(IoErrorKind::UnexpectedEof, "early eof");
    EXPECT_EQ(error.message(), "early eof");
    EXPECT_EQ(error.kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(error.os_code(), std::nullopt);
    // An own message is never mistaken for the kind's text, even when it is empty.
    EXPECT_EQ(IoError::other("").message(), "");
    // Both have the kind Other, yet they are unequal: comparison takes in more than kind().
    EXPECT_NE(IoError::other("x"), IoError::from_kind(IoErrorKind::Other));
}

}  // namespace
