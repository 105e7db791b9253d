// Tests of reading and checking the helper's requests.
#include "requests.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "halvern_macos/process/protocol/encoder.hpp"

namespace {

namespace protocol = halvern_macos::process::protocol;
using halvern_macos_helper::check_record;
using halvern_macos_helper::Dictionary;
using halvern_macos_helper::read_request;
using halvern_macos_helper::take_launch;

// Requests are built as dictionaries and pass through the helper's three steps: read_request
// decodes the payload, check_record judges the decoded launch, and take_launch joins such a record
// with the descriptors in the message. with_payload and launch_message build the messages, and
// good_record supplies the valid launch that the refusal cases spoil in one place. Refusals are
// matched by a piece of their text, so a case also shows that the intended check refused it.
Dictionary with_payload(std::string payload) {
    Dictionary dictionary;
    dictionary.set_u64("version", 1);
    dictionary.set_data("payload", std::move(payload));
    return dictionary;
}

// The record must pass check_record as it stands, since the refusal cases change one field of it
// and blame that field for the error. The value "two words" holds a space, so the round trip
// through the encoder also covers a value that must not be split.
protocol::Launch good_record() {
    return protocol::Launch{
        "/bin/sh", {"-c", "true"}, "/", {{"A", "1"}, {"B", "two words"}}, std::nullopt};
}

TEST(HelperRequests, ReadsAStrictFrame) {
    const auto hello = read_request(with_payload(R"({"version":1,"message":"Hello"})"));
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_TRUE(std::holds_alternative<protocol::Hello>(*hello));
    // value() throws if encoding fails, so a broken encoder fails the test here instead of passing
    // an empty payload on.
    const auto launch = read_request(with_payload(protocol::encode(good_record()).value()));
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(std::get<protocol::Launch>(*launch), good_record());
}

TEST(HelperRequests, RefusesAMalformedMessage) {
    Dictionary no_version;
    no_version.set_data("payload", R"({"version":1,"message":"Hello"})");
    Dictionary version_two = with_payload(R"({"version":1,"message":"Hello"})");
    version_two.set_u64("version", 2);
    // The key is present but holds data, not a number: the text "1" must not count as version 1.
    Dictionary version_as_data = with_payload(R"({"version":1,"message":"Hello"})");
    version_as_data.set_data("version", "1");
    Dictionary payload_as_number;
    payload_as_number.set_u64("version", 1);
    payload_as_number.set_u64("payload", 7);
    const struct {
        Dictionary message;
        std::string_view text;
    } cases[] = {
        {std::move(no_version), "\"version\""},
        {std::move(version_two), "\"version\""},
        {std::move(version_as_data), "\"version\""},
        {std::move(payload_as_number), "\"payload\""},
        {with_payload(""), "failed to decode helper frame"},
        {with_payload(R"({"version":1,"message":"Hello"}x)"), "failed to decode helper frame"},
        {with_payload(R"({"version":2,"message":"Hello"})"),
         "helper protocol version 2 is incompatible with 1"},
        {with_payload(R"({"version":1,"message":"Ready"})"), "failed to decode helper frame"},
    };
    // The version is stated twice, in the dictionary and inside the payload, and both are checked.
    // Dictionary version 2 gives an error naming the key, while payload version 2 gives the
    // incompatibility message.
    for (const auto& test : cases) {
        const auto request = read_request(test.message);
        ASSERT_FALSE(request) << test.text;
        EXPECT_NE(request.error().find(test.text), std::string::npos) << request.error();
    }
}

TEST(HelperRequests, ChecksTheRecord) {
    // Each call starts from a fresh good_record, so a change made for one case never reaches the
    // next.
    const auto with = [](auto change) {
        auto record = good_record();
        change(record);
        return record;
    };
    const struct {
        protocol::Launch record;
        std::string_view text;
    } cases[] = {
        {with([](auto& r) { r.executable = ""; }), "program must not be empty"},
        {with([](auto& r) { r.executable = std::string("/bin/s\0h", 8); }), "NUL"},
        {with([](auto& r) { r.arguments.push_back(std::string("a\0b", 3)); }), "NUL"},
        {with([](auto& r) { r.directory = ""; }), "working directory must not be empty"},
        {with([](auto& r) { r.directory = std::string("/a\0", 3); }), "NUL"},
        {with([](auto& r) { r.directory = "tmp"; }),
         "helper command working directory is not absolute"},
        {with([](auto& r) {
             r.environment = {{"", "1"}};
         }),
         "helper command failed portable"},
        {with([](auto& r) {
             // Joined as NAME=VALUE this would read "A=B=1", which splits at the first "=" into
             // the name A and the value "B=1", a different variable from the one given.
             r.environment = {{"A=B", "1"}};
         }),
         "helper command failed portable"},
        {with([](auto& r) {
             // The explicit length 2 keeps the NUL in the value; built from the literal alone, the
             // string would end after "1".
             r.environment = {{"A", std::string("1\0", 2)}};
         }),
         "NUL"},
        {with([](auto& r) {
             r.environment = {{"A", "1"}, {"A", "2"}};
         }),
         "helper command environment contains a duplicate name"},
    };
    for (const auto& test : cases) {
        const auto checked = check_record(test.record);
        ASSERT_FALSE(checked) << test.text;
        EXPECT_NE(checked.error().message().find(test.text), std::string::npos)
            << checked.error().message();
    }
    // The unchanged record must pass, or the refusals above could come from something other than
    // the changed field.
    EXPECT_TRUE(check_record(good_record()));
    // Names differing only in case are distinct variables.
    EXPECT_TRUE(check_record(with([](auto& r) { r.environment = {{"A", "1"}, {"a", "2"}}; })));
}

// A Launch message whose descriptors and reservation keys are as given.
Dictionary launch_message(int streams, std::optional<std::uint64_t> has_reservation,
                          bool reservation) {
    // The payload can stay empty because take_launch receives the decoded record as its second
    // argument; read_request would refuse this message.
    Dictionary message = with_payload("");
    const char* keys[] = {"stdin", "stdout", "stderr"};
    // The count takes keys from the front: 2 sets stdin and stdout and leaves stderr missing, and
    // 0 leaves all three missing, where the expected error names stdin.
    for (int stream = 0; stream < streams; ++stream) {
        message.set_owned_fd(keys[stream],
                             halvern_sys::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    }
    // This tests whether a number was given, not whether it is nonzero: 0 is written to the
    // message, and only nullopt leaves the key out.
    if (has_reservation) {
        message.set_u64("has-reservation", *has_reservation);
    }
    if (reservation) {
        message.set_owned_fd("reservation",
                             halvern_sys::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    }
    return message;
}

TEST(HelperRequests, TakesTheLaunchDescriptors) {
    auto plain = launch_message(3, 0, false);
    const auto launch = take_launch(plain, good_record());
    ASSERT_TRUE(launch) << launch.error();
    for (const auto& stream : launch->streams) {
        EXPECT_TRUE(stream);
    }
    EXPECT_FALSE(launch->reservation);

    auto reserved = launch_message(3, 1, true);
    const auto with_reservation = take_launch(reserved, good_record());
    ASSERT_TRUE(with_reservation) << with_reservation.error();
    EXPECT_TRUE(with_reservation->reservation);
}

TEST(HelperRequests, RefusesWrongLaunchDescriptors) {
    const struct {
        int streams;
        std::optional<std::uint64_t> has_reservation;
        bool reservation;
        std::string_view text;
    } cases[] = {
        {2, 0, false, "\"stderr\""},
        {0, 0, false, "\"stdin\""},
        {3, std::nullopt, false, "\"has-reservation\""},
        {3, 2, false, "\"has-reservation\""},
        {3, 1, false, "\"reservation\""},
        {3, 0, true, "\"reservation\""},
    };
    // The number and the descriptor must agree both ways: 1 without a reservation is refused, and
    // so is 0 with one. A value of 2 is refused as well, so the key is not read as "anything but
    // zero".
    for (const auto& test : cases) {
        auto message = launch_message(test.streams, test.has_reservation, test.reservation);
        const auto launch = take_launch(message, good_record());
        ASSERT_FALSE(launch) << test.text;
        EXPECT_NE(launch.error().find(test.text), std::string::npos) << launch.error();
    }
    // The descriptors here are the ones accepted in the test above, so the refusal can come only
    // from the relative directory. It shows that take_launch checks the record itself and does not
    // rely on its caller having done so.
    auto bad_record = launch_message(3, 0, false);
    auto record = good_record();
    record.directory = "relative";
    const auto launch = take_launch(bad_record, record);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), "helper command working directory is not absolute");
}

}  // namespace
