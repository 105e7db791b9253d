// Tests of the helper frames: golden bytes, strict decoding and their limits.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "halvern_macos/process/protocol/decoder.hpp"
#include "halvern_macos/process/protocol/encoder.hpp"
#include "halvern_sys/io.hpp"

namespace {

using namespace halvern_macos::process::protocol;
using halvern_macos::process::ProcessCommand;
using halvern_text::Duration;

// A small valid command with one value in each field, so the expected bytes stay short enough to
// write out. Other tests change a single field of it.
ProcessCommand ls_command() {
    ProcessCommand command;
    command.program = "/bin/ls";
    command.arguments = {"-l"};
    command.working_directory = "/tmp";
    command.environment["A"] = "1";
    return command;
}

// Pins the exact bytes, including key order and the absence of spaces, so a change that still
// decodes here but alters the wire form is caught.
TEST(HelperFrames, RequestsEncodeToTheGoldenBytes) {
    EXPECT_EQ(encode(Hello{}), R"({"version":1,"message":"Hello"})");
    EXPECT_EQ(encode(Poll{}), R"({"version":1,"message":"Poll"})");
    EXPECT_EQ(encode(Terminate{}), R"({"version":1,"message":"Terminate"})");
    // Launch goes through capture as in real use, so this covers the copying too: "/bin/ls"
    // becomes seven numbers, and 300 seconds becomes secs 300 with nanos 0.
    const auto launch = Launch::capture(ls_command(), Duration::from_secs(300));
    ASSERT_TRUE(launch);
    EXPECT_EQ(encode(*launch),
              R"({"version":1,"message":{"Launch":{"executable":[47,98,105,110,47,108,115],)"
              R"("arguments":[[45,108]],"directory":[47,116,109,112],"environment":[[[65],[49]]],)"
              R"("timeout":{"secs":300,"nanos":0}}}})");
}

// One table drives both directions, so the encoder and decoder cannot drift apart together without
// also leaving the literal bytes.
TEST(HelperFrames, ResponsesMatchTheGoldenBytesBothWays) {
    const std::pair<Response, const char*> examples[] = {
        {Running{4242}, R"({"version":1,"message":{"Running":{"pid":4242}}})"},
        {Exited{256, false},
         R"({"version":1,"message":{"Exited":{"raw_status":256,"timed_out":false}}})"},
        {Failed{Stage::ProcessStart, 2, "exec failed"},
         R"({"version":1,"message":{"Failed":{"stage":"ProcessStart","native_code":2,"detail":"exec failed"}}})"},
        {Ready{}, R"({"version":1,"message":"Ready"})"},
    };
    for (const auto& [response, bytes] : examples) {
        EXPECT_EQ(encode_response(response), bytes);
        // Comparing with the response proves both that decoding succeeded and that the fields hold
        // the same values.
        EXPECT_EQ(decode(bytes), response) << bytes;
    }
}

// The text of a failed decode, or "ok".
std::string decode_outcome(std::string_view bytes) {
    const auto decoded = decode(bytes);
    return decoded ? "ok" : decoded.error().message();
}

TEST(HelperFrames, DecodeTable) {
    const std::string ready = R"({"version":1,"message":"Ready"})";
    struct Case {
        std::string frame;
        std::string outcome;  // "ok", a full message, or the prefix of a Decode message
    };
    // The rows pin the finer rules: whitespace after the frame is accepted but other bytes are
    // not, version 2 is reported only if the message reads, records may be positional arrays, and
    // native_code may be missing or null while detail may not.
    const Case cases[] = {
        {ready + " \t\r\n", "ok"},
        {ready + "x", "failed to decode helper frame: trailing characters"},
        {R"({"version":2,"message":"Ready"})", "helper protocol version 2 is incompatible with 1"},
        {R"({"version":2,"message":"Hello"})",
         "failed to decode helper frame: unknown variant \"Hello\""},
        {R"({"version":1,"message":"Ready","extra":0})",
         "failed to decode helper frame: unknown field \"extra\""},
        {R"({"version":1,"version":1,"message":"Ready"})",
         "failed to decode helper frame: duplicate field \"version\""},
        {R"({"version":1})", "failed to decode helper frame: missing field \"message\""},
        {R"({"version":-1,"message":"Ready"})", "failed to decode helper frame:"},
        {"", "failed to decode helper frame:"},
        {R"([1,"Ready"])", "ok"},
        {R"([1,{"Running":[4242]}])", "ok"},
        {R"({"version":1,"message":{"Exited":[256,false]}})", "ok"},
        {R"({"version":1,"message":{"Ready":null}})", "ok"},
        {R"({"version":1,"message":"Running"})", "failed to decode helper frame: invalid type"},
        {R"({"version":1,"message":{"Running":{"pid":1,"pid":2}}})",
         "failed to decode helper frame: duplicate field \"pid\""},
        {R"({"version":1,"message":{"Running":{"pid":4294967296}}})",
         "failed to decode helper frame: integer"},
        {R"({"version":1,"message":{"Failed":{"stage":"ProcessStart","detail":"d"}}})", "ok"},
        {R"({"version":1,"message":{"Failed":{"stage":"ProcessStart","native_code":null,"detail":"d"}}})",
         "ok"},
        {R"({"version":1,"message":{"Failed":{"stage":"ProcessStart","native_code":2}}})",
         "failed to decode helper frame: missing field \"detail\""},
        {R"({"version":1,"message":{"Failed":{"stage":"Elsewhere","detail":"d"}}})",
         "failed to decode helper frame: unknown variant \"Elsewhere\""},
    };
    for (const auto& c : cases) {
        const auto outcome = decode_outcome(c.frame);
        // A prefix is enough because decode messages may go on with details such as the position.
        // "ok" cannot match an error by accident, since the error texts begin with "failed" or
        // "helper".
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.frame << " gave " << outcome;
    }
    // The table only learns that a frame was accepted; this looks at the values. "Deadline" is the
    // last stage in the decoder's list, so it also checks the cast from list position to Stage.
    const auto failed =
        decode(R"({"version":1,"message":{"Failed":{"stage":"Deadline","detail":"d"}}})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<Failed>(*failed), (Failed{Stage::Deadline, std::nullopt, "d"}));
}

TEST(HelperFrames, SizeBoundIncludesTheLimit) {
    std::string frame = R"({"version":1,"message":"Ready"})";
    // Spaces after the JSON are legal, so the padding brings the frame to the limit without
    // changing what it says.
    frame.resize(maximum_frame_bytes, ' ');
    EXPECT_EQ(decode_outcome(frame), "ok");
    // One more space would still be valid JSON, so a refusal now can come only from the size.
    frame.push_back(' ');
    const auto refused = decode(frame);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::TooLarge);
    // The limit is spelled out, 8 * 1024 * 1024, so a change of the constant shows up here.
    EXPECT_EQ(refused.error().message(), "helper command frame exceeds 8388608 bytes");
}

// The peak resident size of this process, from /proc/self/status, in bytes.
std::size_t peak_resident_bytes() {
    // Linux keeps the high-water mark of resident memory on the VmHWM line. Returns 0 if the file
    // cannot be read or has no such line.
    const auto status = halvern_sys::read_file("/proc/self/status");
    if (!status)
        return 0;
    const auto at = status->find("VmHWM:");
    // Skips the six characters of the label; stoul passes over the blanks and stops before the
    // unit. The kernel counts in units of 1024 bytes.
    return at == std::string::npos ? 0 : std::stoul(status->substr(at + 6)) * 1024;
}

// A launch frame of exactly the size bound whose executable is all zero bytes: "[0,0,0,...".
std::string largest_zero_frame() {
    // "0" is the shortest element, so this packs the most bytes of executable into a frame.
    // Neither head nor tail has another '0', which the test relies on when it counts them.
    const std::string head = R"({"version":1,"message":{"Launch":{"executable":[0)";
    const std::string tail =
        R"(],"arguments":[],"directory":[47],"environment":[],"timeout":null}}})";
    std::string frame = head;
    // The 2 is the length of ",0". The loop ends when one more pair and the tail would pass the
    // limit, which leaves at most one byte for the space added below.
    while (frame.size() + 2 + tail.size() <= maximum_frame_bytes)
        frame += ",0";
    frame += tail;
    frame.resize(maximum_frame_bytes, ' ');
    return frame;
}

// Byte strings are decoded straight into bytes: a frame at the size bound costs a small
// multiple of its size, not one parsed value per byte. The peak is measured in a child, so no
// other test's memory counts.
TEST(HelperFrames, AFrameAtTheBoundDecodesInLittleMoreThanItsSize) {
    // Built before the fork, so the frame is already in memory when the child takes its first
    // reading.
    const std::string frame = largest_zero_frame();
    ASSERT_EQ(frame.size(), maximum_frame_bytes);
    int report[2];
    // The pipe has to exist before the fork so that both processes hold its ends.
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The mark only rises, so the difference from this reading is what decoding added to the
        // peak.
        const std::size_t before = peak_resident_bytes();
        const auto decoded = decode_request(frame);
        const std::size_t growth = peak_resident_bytes() - before;
        // A failed decode is sent as size 0, which the parent's comparison with the number of
        // zeros then rejects.
        const std::size_t executable =
            decoded ? std::get<Launch>(*decoded).executable.size() : std::size_t{0};
        // An assertion in the child would not reach the parent's results, so the child sends two
        // plain numbers and leaves the judging to the parent.
        const std::size_t words[] = {growth, executable};
        (void)!::write(report[1], words, sizeof words);
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent has closed its own write end, so if the child dies early the read returns 0
    // instead of waiting forever, and these zeros fail the checks below.
    std::size_t words[2] = {};
    EXPECT_EQ(::read(report[0], words, sizeof words), static_cast<ssize_t>(sizeof words));
    ::close(report[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie for the rest of the run.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Shows that the whole executable was decoded, so a low memory figure cannot come from
    // stopping early.
    EXPECT_EQ(words[1], static_cast<std::size_t>(std::count(frame.begin(), frame.end(), '0')));
    // 8 times the limit is 64 MiB. The executable has about 4.19 million bytes, so this allows
    // roughly 16 bytes of memory for each.
    EXPECT_LT(words[0], 8 * maximum_frame_bytes) << "peak growth in bytes";
}

// A frame that does not read with byte strings taken whole is read again value by value, so
// its fault is reported exactly, at the element where it is.
TEST(HelperFrames, FaultsNextToByteStringsAreReportedWhereTheyAre) {
    // The text put before the launch is 33 characters long and counts in the reported columns. In
    // the first case the faulty 1 is the 33rd character of the launch, hence column 66.
    const auto outcome = [](std::string_view launch) {
        const auto decoded = decode_request(std::string(R"({"version":1,"message":{"Launch":)") +
                                            std::string(launch) + "}}");
        return decoded ? std::string("ok") : decoded.error().message();
    };
    struct Case {
        const char* launch;
        const char* message;
    };
    // Most rows put small numbers where arrays or a record belong, which is where an array could
    // pass for a byte string. The last has an unknown field after valid byte strings and must
    // still name that field.
    const Case cases[] = {
        {R"({"executable":[47],"arguments":[1,2],"directory":[47],"environment":[],"timeout":null})",
         "failed to decode helper frame: invalid type: number 1, expected an array at line 1 "
         "column 66"},
        {R"({"executable":[47],"arguments":[],"directory":[47],"environment":[[1,2]],"timeout":null})",
         "failed to decode helper frame: invalid type: number 1, expected an array at line 1 "
         "column 101"},
        {R"({"executable":[47],"arguments":[],"directory":[47],"environment":[1,2,3],"timeout":null})",
         "failed to decode helper frame: invalid type: number 1, expected an array at line 1 "
         "column 100"},
        {R"([[47],[],[47],[],[1,1000000000]])",
         "failed to decode helper frame: integer 1000000000 out of range for nanoseconds below "
         "1000000000 at line 1 column 54"},
        {R"([[47],[],[47],[],[1,2,3]])",
         "failed to decode helper frame: invalid length 3, expected 2 values at line 1 column "
         "51"},
        {R"({"executable":[47,48],"arguments":[],"directory":[47],"environment":[],"timeout":[7,0],"x":1})",
         "failed to decode helper frame: unknown field \"x\" at line 1 column 121"},
    };
    for (const auto& c : cases) {
        // The whole message is compared, position included, because the position is what the
        // second parse is for.
        EXPECT_EQ(outcome(c.launch), c.message) << c.launch;
    }
}

TEST(HelperFrames, EncoderRefusesAnOversizedLaunch) {
    auto command = ls_command();
    // 3,000,000 bytes stay under half the frame limit, so capture admits them. Each 'a' is then
    // written as "97,", about 9,000,000 characters, so it is the encoder that has to refuse.
    command.arguments = {std::string(3'000'000, 'a')};  // about four bytes of JSON per byte
    const auto launch = Launch::capture(command, std::nullopt);
    ASSERT_TRUE(launch);
    const auto encoded = encode(*launch);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), "helper command frame exceeds 8388608 bytes");

    LimitedBuffer buffer;
    // Leaves room for exactly one byte, the edge that the next writes probe.
    EXPECT_TRUE(buffer.write(std::string(maximum_frame_bytes - 1, 'x')));
    EXPECT_TRUE(buffer.write(""));
    // Two bytes do not fit into one, and neither is kept: the final size is exactly the limit only
    // because no part of "yz" was stored.
    EXPECT_FALSE(buffer.write("yz"));
    EXPECT_TRUE(buffer.refused());
    EXPECT_TRUE(buffer.write("y"));  // exactly the limit fits
    EXPECT_EQ(buffer.take().size(), maximum_frame_bytes);
}

TEST(LaunchCapture, EnvironmentIsCheckedBeforeTheDirectory) {
    ProcessCommand command;
    command.program = "/bin/true";
    // A variable without a value stands for removing an inherited one, which a launch record
    // cannot express.
    command.environment["HOME"] = std::nullopt;
    // The working directory is missing as well, so this message also proves which check comes
    // first.
    EXPECT_EQ(Launch::capture(command, std::nullopt).error().message(),
              "helper command contains an inherited environment removal");
    // With the removal gone, the same command fails on its directory.
    command.environment.clear();
    EXPECT_EQ(Launch::capture(command, std::nullopt).error().message(),
              "helper command has no explicit working directory");
    command.working_directory = "relative";  // absoluteness is the helper's check
    const auto launch = Launch::capture(command, std::nullopt);
    ASSERT_TRUE(launch);
    // The relative path comes out byte for byte, so capture neither resolves nor alters it.
    EXPECT_EQ(
        encode(*launch),
        R"({"version":1,"message":{"Launch":{"executable":[47,98,105,110,47,116,114,117,101],)"
        R"("arguments":[],"directory":[114,101,108,97,116,105,118,101],"environment":[],)"
        R"("timeout":null}}})");
}

// A frame spends at least two bytes on each byte of a byte string, so a command whose byte
// strings pass half the frame limit is refused as it is read, with the encoder's own text, and
// after the checks that come first.
TEST(LaunchCapture, ByteStringsPastHalfTheFrameAreRefusedAsTheyAreRead) {
    // 4,194,304 bytes, the most that capture admits across the program, arguments and environment
    // together.
    constexpr std::size_t half = maximum_frame_bytes / 2;
    const std::string too_large = "helper command frame exceeds 8388608 bytes";
    // In the first row 9 bytes of program, 1 of name and half - 10 of argument add up to exactly
    // half and pass; the second has one byte more. The small arguments are 4195 strings of 1000
    // bytes, 4,195,000 in all, so the sum is what counts and not the size of one string.
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string value;  // of the one environment variable "V"
        bool removal = false;
        bool directory = true;
        std::string error;  // empty: captured
    } cases[] = {
        {"arguments at the bound", {std::string(half - 10, 'a')}, "", false, true, ""},
        {"arguments past it", {std::string(half - 9, 'a')}, "", false, true, too_large},
        {"many small arguments", std::vector<std::string>(half / 1000 + 1, std::string(1000, 'a')),
         "", false, true, too_large},
        {"an environment past it", {}, std::string(half, 'v'), false, true, too_large},
        {"a removal comes first",
         {std::string(half, 'a')},
         "",
         true,
         true,
         "helper command contains an inherited environment removal"},
        {"a missing directory comes first",
         {std::string(half, 'a')},
         "",
         false,
         false,
         "helper command has no explicit working directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessCommand command;
        command.program = "/bin/true";  // 9 bytes; "V" is 1 and the directory is not counted
        command.arguments = c.arguments;
        // "V" is present in each case, so its one byte belongs in the sums; a removal replaces its
        // value with nullopt.
        command.environment["V"] = c.removal ? std::nullopt : std::optional(c.value);
        if (c.directory) {
            command.working_directory = "/";
        }
        const auto launch = Launch::capture(command, std::nullopt);
        // Success is turned into an empty string, so one comparison covers both the captured and
        // the refused rows.
        EXPECT_EQ(launch ? std::string() : launch.error().message(), c.error);
    }
}

TEST(LaunchCapture, BytesThatAreNotUtf8RoundTrip) {
    ProcessCommand command;
    // The length is given because the text contains a zero byte; without it the string would end
    // there, after 7 bytes instead of 9.
    command.program = std::string("/opt/\xff\xfe\0x", 9);
    // An empty argument has to survive as [], not vanish, and a lone 0x80 tests the sign handling
    // in both directions.
    command.arguments = {"", "\x80"};
    command.working_directory = "/w\xc3";
    command.environment["B"] = "2";
    // Added after "B" but expected first below, so the order cannot be that of insertion.
    command.environment["A\xe9"] = "";
    // 1500 ms needs both parts of the timeout: 1 second and 500000000 nanoseconds.
    const auto launch = Launch::capture(command, Duration::from_millis(1500));
    ASSERT_TRUE(launch);
    const auto encoded = encode(*launch);
    ASSERT_TRUE(encoded);
    const auto decoded = decode_request(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Compares the whole record, so a byte changed on the way out or back in fails the test.
    EXPECT_EQ(std::get<Launch>(*decoded), *launch);
    // Names in ascending byte order, as the command keeps them.
    EXPECT_EQ(launch->environment.front().first, "A\xe9");
}

TEST(LaunchCapture, DecoderRefusesBadRecords) {
    const auto outcome = [](std::string_view launch) {
        const auto decoded = decode_request(std::string(R"({"version":1,"message":{"Launch":)") +
                                            std::string(launch) + "}}");
        return decoded ? std::string("ok") : decoded.error().message();
    };
    // The valid starting point: the refused frames below differ from it in one field, so that
    // field is what they are refused for.
    EXPECT_EQ(
        outcome(
            R"({"executable":[47],"arguments":[],"directory":[47],"environment":[],"timeout":null})"),
        "ok");
    // The same record as a positional array, with values in the order executable, arguments,
    // directory, environment, timeout.
    EXPECT_EQ(outcome(R"([[47],[],[47],[[[65],[49]]],[1,5]])"), "ok");
    // 256 is the first number that does not fit a byte.
    EXPECT_TRUE(
        outcome(
            R"({"executable":[256],"arguments":[],"directory":[47],"environment":[],"timeout":null})")
            .starts_with("failed to decode helper frame: integer 256 out of range"));
    // The only entry has a name, [65], but no value.
    EXPECT_TRUE(
        outcome(
            R"({"executable":[47],"arguments":[],"directory":[47],"environment":[[[65]]],"timeout":null})")
            .starts_with("failed to decode helper frame: invalid length 1, expected 2"));
    // The first nanosecond count refused, here in the object form; 999999999 would pass.
    EXPECT_TRUE(
        outcome(
            R"({"executable":[47],"arguments":[],"directory":[47],"environment":[],"timeout":{"secs":1,"nanos":1000000000}})")
            .starts_with("failed to decode helper frame: integer 1000000000 out of range"));
    // A request without a record goes through the same entry point.
    EXPECT_EQ(decode_request(R"({"version":1,"message":"Hello"})"), Request(Hello{}));
}

}  // namespace
