/*
 * Drives a Writer through different sinks and compares the bytes that arrive. The same sample
 * document serves the compact, pretty and digest tests, so a change to it must be carried into
 * both expected layouts. Calls must nest: each begin has its end, and inside an object a key comes
 * before its value. A refused write is read from status() once the calls are done.
 */
#include "halvern_json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "halvern_json/sha256.hpp"

namespace {

using halvern_json::Layout;
using halvern_json::Writer;

// One small document with every kind of value and both empty containers.
void write_sample(Writer& writer) {
    writer.begin_object();
    writer.key("name");
    writer.string("x");
    writer.key("list");
    writer.begin_array();
    // The largest unsigned 64-bit value, which a signed path could not carry.
    writer.unsigned_integer(18446744073709551615ULL);
    writer.signed_integer(-5);
    writer.boolean(true);
    writer.null();
    writer.begin_object();
    writer.end_object();
    writer.end_array();
    writer.key("empty");
    writer.begin_array();
    writer.end_array();
    writer.end_object();
}

std::string render(Layout layout) {
    std::string out;
    halvern_json::StringSink sink(out);
    Writer writer(sink, layout);
    write_sample(writer);
    // A fatal ASSERT would not compile here, because it returns without a value and this function
    // returns a string.
    EXPECT_TRUE(writer.status().has_value());
    return out;
}

TEST(Writer, CompactLayoutHasNoWhiteSpace) {
    EXPECT_EQ(render(Layout::Compact),
              R"({"name":"x","list":[18446744073709551615,-5,true,null,{}],"empty":[]})");
}

TEST(Writer, PrettyLayoutIndentsTwoSpacesWithoutTrailingNewline) {
    EXPECT_EQ(render(Layout::Pretty),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"list\": [\n"
              "    18446744073709551615,\n"
              "    -5,\n"
              "    true,\n"
              "    null,\n"
              "    {}\n"
              "  ],\n"
              "  \"empty\": []\n"
              "}");
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x1b", R"("\u001b")"},
        {"\x1f", R"("\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"/a/b", R"("/a/b")"},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\xff\xfe", "\"\xff\xfe\""},  // not UTF-8: still copied byte for byte
    };
    for (const auto& c : cases) {
        std::string out;
        halvern_json::StringSink sink(out);
        Writer writer(sink, Layout::Compact);
        writer.string(c.input);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Writer, KeysAreEscapedLikeValues) {
    std::string out;
    halvern_json::StringSink sink(out);
    Writer writer(sink, Layout::Compact);
    writer.begin_object();
    writer.key("a\tb");
    writer.null();
    writer.end_object();
    EXPECT_EQ(out, R"({"a\tb":null})");
}

// A sink that takes at most `room` bytes in all, as a size-limited frame buffer does.
class BoundedSink final : public halvern_json::Sink {
  public:
    explicit BoundedSink(std::size_t room) : room_(room) {}
    bool write(std::string_view bytes) override {
        // The size is tested before anything is appended, so a write goes in whole or not at all.
        if (out.size() + bytes.size() > room_) {
            return false;
        }
        out.append(bytes);
        return true;
    }
    std::string out;

  private:
    std::size_t room_;
};

TEST(Writer, StopsAtTheFirstRefusedWrite) {
    // Ten bytes hold the bracket (1), "abcdef" with its quotes (8) and the comma (1). The comma
    // goes out before the next string, so it is still accepted and ends the expected output, while
    // "g" finds no room.
    BoundedSink sink(10);
    Writer writer(sink, Layout::Compact);
    writer.begin_array();
    writer.string("abcdef");
    writer.string("g");          // would overflow: refused whole
    writer.unsigned_integer(1);  // nothing more after a refusal
    writer.end_array();
    ASSERT_FALSE(writer.status().has_value());
    EXPECT_EQ(writer.status().error().message(), "the output sink refused a write");
    EXPECT_EQ(sink.out, R"(["abcdef",)");
}

std::string hex(const halvern_json::Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : digest) {
        // The high half of the byte comes first: 0xba gives "b", then "a".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
    }
    return out;
}

TEST(Sha256, MatchesKnownVectors) {
    EXPECT_EQ(hex(halvern_json::sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(halvern_json::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamedWriterDigestEqualsDigestOfTheText) {
    // The writer delivers its text in pieces, and the digest must not depend on where they are
    // split. finish() is called only after the last write.
    halvern_json::Sha256Sink digest;
    Writer writer(digest, Layout::Pretty);
    write_sample(writer);
    EXPECT_EQ(digest.finish(), halvern_json::sha256(render(Layout::Pretty)));
}

}  // namespace
