// Tests of reading the stand-in's argument vector.
#include "arguments.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "halvern_macos/seatbelt/profile_descriptor.hpp"
#include "halvern_sys/io.hpp"

namespace {

using halvern_sandbox_exec::ExecError;
using halvern_sandbox_exec::parse_arguments;
using halvern_sandbox_exec::read_invocation;
using Words = std::vector<std::string>;

// A memory file holding `content`, read from its start, at a descriptor above 2.
int profile_file(const std::string& content) {
    const int fd = ::memfd_create("profile-words", MFD_CLOEXEC);
    // Callers put this number after --profile-fd, and read_invocation refuses the standard streams
    // there, so a descriptor of 0 to 2 would make a test fail for the wrong reason. The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(halvern_sys::write_all(fd, content));
    // Writing leaves the file offset at the end. Without going back, a plain read of the
    // descriptor would find no bytes and the profile would look empty.
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    return fd;
}

bool is_open(int fd) {
    // F_GETFD only reads the descriptor's flags, so asking changes neither the offset nor the
    // file; it fails when the number is not open.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Arguments, ReadsTheVectorTheBackendWrites) {
    // Only the first "--" separates: the last one belongs to the command and must reach it
    // unchanged. An empty value, as in -DEMPTY=, is allowed, while an empty name is refused below.
    const Words words{
        "-p", "(version 1)", "-DREAD_ROOT_0=/w", "-DVALUE=a=b", "-DEMPTY=", "--", "sh", "-c", "--"};
    const auto invocation = parse_arguments(words);
    ASSERT_TRUE(invocation) << invocation.error().message();
    EXPECT_EQ(invocation->profile, "(version 1)");
    EXPECT_EQ(invocation->definitions.size(), 3u);
    EXPECT_EQ(invocation->definitions.at("READ_ROOT_0"), "/w");
    // The name ends at the first "="; the value keeps every later one.
    EXPECT_EQ(invocation->definitions.at("VALUE"), "a=b");
    EXPECT_EQ(invocation->definitions.at("EMPTY"), "");
    EXPECT_EQ(invocation->command, (Words{"sh", "-c", "--"}));
}

// The accepted order is -p with its text, then the -DNAME=VALUE words, then "--", then at least
// one command word. A definition name may be given once only; a repeated one is an error, not an
// override.
TEST(Arguments, RefusesEveryOtherShape) {
    struct Case {
        const char* name;
        Words words;
        const char* reason;
    };
    // A missing separator shows in two ways. With a command word present, as in -DA=1 true, the
    // word true stands where a definition or "--" must, so it is the unexpected argument; only
    // when the words run out is "--" itself reported missing.
    const Case cases[] = {
        {"nothing", {}, "the profile must come first"},
        {"no profile text", {"-p"}, "the profile must come first"},
        {"definition first", {"-DA=1", "-p", "x", "--", "true"}, "the profile must come first"},
        {"bare -D", {"-p", "x", "-D", "--", "true"}, "is not -DNAME=VALUE"},
        {"-D with a separate word", {"-p", "x", "-D", "A=1", "--", "true"}, "is not -DNAME=VALUE"},
        {"no equals sign", {"-p", "x", "-DA", "--", "true"}, "is not -DNAME=VALUE"},
        {"empty name", {"-p", "x", "-D=1", "--", "true"}, "is not -DNAME=VALUE"},
        {"name twice", {"-p", "x", "-DA=1", "-DA=2", "--", "true"}, "is given twice"},
        {"unknown option", {"-p", "x", "-f", "file", "--", "true"}, "unexpected argument"},
        {"second profile", {"-p", "x", "-p", "y", "--", "true"}, "unexpected argument"},
        {"no separator", {"-p", "x", "-DA=1", "true"}, "unexpected argument"},
        {"separator missing at the end", {"-p", "x", "-DA=1"}, "\"--\" is missing"},
        {"no command", {"-p", "x", "--"}, "the command is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto invocation = parse_arguments(c.words);
        ASSERT_FALSE(invocation);
        EXPECT_EQ(invocation.error().kind(), ExecError::Kind::Arguments);
        // The reason is looked for as a part of the message, so wording around it, such as the
        // offending word, may change freely.
        EXPECT_NE(invocation.error().message().find(c.reason), std::string::npos)
            << invocation.error().message();
        EXPECT_TRUE(invocation.error().message().starts_with("malformed argument vector: "));
    }
}

TEST(Arguments, TakesTheWordsBeforeTheSeparatorFromTheProfileDescriptor) {
    // Past what the kernel allows one argument, as a profile of thousands of rules is.
    const std::string profile = "(version 1)" + std::string(200'000, ' ');
    const std::string definition = "-DREAD_ROOT_0=" + std::string(150'000, 'w');
    // The encoded words stop before the separator: "--" and the command stay in the argument
    // vector, and a "--" among the encoded words is refused.
    const Words words{"-p", profile, definition, "-DVALUE=a=b"};
    const int fd = profile_file(halvern_macos::seatbelt::encode_profile_words(words));
    const Words vector{"--profile-fd", std::to_string(fd), "--", "sh", "-c", "--"};
    const auto invocation = read_invocation(vector);
    ASSERT_TRUE(invocation) << invocation.error().message();
    EXPECT_EQ(invocation->profile, profile);
    EXPECT_EQ(invocation->definitions.size(), 2u);
    // The prefix -DREAD_ROOT_0= is 14 characters long: 2 for -D, 11 for the name and 1 for the
    // equals sign. What remains is the value of 150,000 letters, which must arrive whole.
    EXPECT_EQ(invocation->definitions.at("READ_ROOT_0"), definition.substr(14));
    EXPECT_EQ(invocation->definitions.at("VALUE"), "a=b");
    EXPECT_EQ(invocation->command, (Words{"sh", "-c", "--"}));
    // Read and closed before anything is confined: the command never holds it.
    EXPECT_FALSE(is_open(fd));
}

// The keeper's socket is taken with the profile; anything but a socket in its place is refused,
// since the guard's group would go to nobody.
TEST(Arguments, TakesTheGuardKeepersSocketAfterTheProfileDescriptor) {
    const std::string words =
        halvern_macos::seatbelt::encode_profile_words(Words{"-p", "(version 1)"});
    int pair[2];
    // The pair is made without SOCK_CLOEXEC on purpose for the flag check below. Its other end is
    // closed at once, so the socket is accepted here without a living peer.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    ::close(pair[1]);
    const int profile = profile_file(words);
    const auto invocation =
        read_invocation(Words{"--profile-fd", std::to_string(profile), "--guard-keeper-fd",
                              std::to_string(pair[0]), "--", "true"});
    ASSERT_TRUE(invocation) << invocation.error().message();
    // The same number shows that the socket passed in is kept, not a duplicate of it.
    EXPECT_EQ(invocation->guard_keeper.get(), pair[0]);
    EXPECT_EQ(invocation->command, (Words{"true"}));
    // The flag was not set when the socket was made, so read_invocation must have added it; with
    // it, an exec closes the socket and the command does not inherit it.
    EXPECT_EQ(::fcntl(pair[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // Both files hold the same valid words and both descriptors are open and above 2, so only the
    // type of the second can cause the refusal.
    const int other = profile_file(words);
    const int not_a_socket = profile_file(words);
    const auto refused =
        read_invocation(Words{"--profile-fd", std::to_string(other), "--guard-keeper-fd",
                              std::to_string(not_a_socket), "--", "true"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is not the guard keeper's socket"), std::string::npos)
        << refused.error().message();
    ::close(not_a_socket);
    // The test leaves open whether a refused call has already closed the profile's descriptor, so
    // it is closed here only if it still exists.
    if (is_open(other)) {
        ::close(other);
    }
}

// Without --profile-fd as its first word, the vector is read by the plain rules, with the
// profile's text and definitions in the arguments themselves.
TEST(Arguments, TheBackendsOwnVectorReadsAsItIs) {
    const Words words{"-p", "(version 1)", "-DA=1", "--", "true"};
    const auto invocation = read_invocation(words);
    ASSERT_TRUE(invocation) << invocation.error().message();
    EXPECT_EQ(invocation->profile, "(version 1)");
    EXPECT_EQ(invocation->command, (Words{"true"}));
}

TEST(Arguments, RefusesEveryOtherProfileDescriptor) {
    using halvern_macos::seatbelt::encode_profile_words;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // the descriptor's, or none for a closed one
        Words words;                         // "FD" stands for the descriptor
        const char* reason;
    };
    // These words are valid, so a case that uses them can fail only because of its argument
    // vector.
    const std::string good = encode_profile_words(Words{"-p", "x", "-DA=1"});
    // The unterminated content is built with an explicit length of 4, since a plain C string would
    // end at its inner NUL. The oversized one is a single byte over the limit. The case of
    // descriptor 1000 relies on the test process having nothing open at that number.
    const Case cases[] = {
        {"no descriptor", std::nullopt, {"--profile-fd"}, "must follow the descriptor"},
        {"no separator", good, {"--profile-fd", "FD", "true"}, "must follow the descriptor"},
        {"no number",
         std::nullopt,
         {"--profile-fd", "three", "--", "true"},
         "is not a descriptor above the standard streams"},
        {"a standard stream",
         std::nullopt,
         {"--profile-fd", "0", "--", "true"},
         "is not a descriptor above the standard streams"},
        {"a closed descriptor",
         std::nullopt,
         {"--profile-fd", "1000", "--", "true"},
         "cannot read the profile from descriptor 1000: Bad file descriptor"},
        {"a last word without its NUL",
         std::string("-p\0x", 4),
         {"--profile-fd", "FD", "--", "true"},
         "does not end with a NUL byte"},
        {"more than the frame carries",
         std::string(halvern_macos::seatbelt::maximum_profile_words_bytes + 1, '\0'),
         {"--profile-fd", "FD", "--", "true"},
         "exceeds 8388608 bytes"},
        {"a separator among the definitions",
         encode_profile_words(Words{"-p", "x", "--", "-DA=1"}),
         {"--profile-fd", "FD", "--", "true"},
         "the profile's words hold \"--\""},
        {"no profile first",
         encode_profile_words(Words{"-DA=1"}),
         {"--profile-fd", "FD", "--", "true"},
         "the profile must come first"},
        {"empty", "", {"--profile-fd", "FD", "--", "true"}, "the profile must come first"},
        {"a bad definition",
         encode_profile_words(Words{"-p", "x", "-DA"}),
         {"--profile-fd", "FD", "--", "true"},
         "is not -DNAME=VALUE"},
        {"no command", good, {"--profile-fd", "FD", "--"}, "the command is missing"},
        {"the flag after the profile",
         std::nullopt,
         {"-p", "x", "--profile-fd", "3", "--", "true"},
         "unexpected argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty content still makes a file, one that yields no words; only a case without content
        // gets -1, and none of those has the word FD to replace.
        const int fd = c.content ? profile_file(*c.content) : -1;
        Words words = c.words;
        for (auto& word : words) {
            if (word == "FD") {
                word = std::to_string(fd);
            }
        }
        const auto invocation = read_invocation(words);
        ASSERT_FALSE(invocation);
        EXPECT_EQ(invocation.error().kind(), ExecError::Kind::Arguments);
        EXPECT_NE(invocation.error().message().find(c.reason), std::string::npos)
            << invocation.error().message();
        EXPECT_TRUE(invocation.error().message().starts_with("malformed argument vector: "));
        if (fd >= 0 && is_open(fd)) {
            ::close(fd);
        }
    }
}

}  // namespace
