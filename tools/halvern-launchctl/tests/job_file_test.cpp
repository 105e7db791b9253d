// Tests of reading job files.
#include "job_file.hpp"

#include <gtest/gtest.h>

#include "job_file_template.hpp"

namespace {

using halvern_launchctl::parse_job_file;
using halvern_launchctl_testing::job_file_text;

// The last argument is itself the text of an entity: it is written as &amp;amp; and must come back
// as &amp;, so a parser that decoded twice would fail here.
TEST(JobFile, ReadsTheTemplateWithEntitiesDecoded) {
    const std::vector<std::string> arguments{"/opt/helper", "--halvern-macos-helper", "a&b<c>\"'",
                                             "&amp;"};
    const auto job =
        parse_job_file(job_file_text("org.halvern.x-1", arguments, "/tmp/d&/helper.log"));
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->label, "org.halvern.x-1");
    EXPECT_EQ(job->program_arguments, arguments);
    EXPECT_EQ(job->log_path, "/tmp/d&/helper.log");
}

// The unmodified text is accepted first, so a refusal below comes from the change made to it and
// not from the template.
TEST(JobFile, RefusesAnythingElse) {
    const std::string good = job_file_text("org.halvern.x", {"/bin/true"}, "/tmp/helper.log");
    ASSERT_TRUE(parse_job_file(good));
    // Changes the first match only, and from must occur in the text: otherwise find gives npos and
    // std::string::replace throws.
    const auto replace = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The log case matches through the closing dict to reach the second path, leaving the two
    // different. The NUL case gives its length, 10, because the literal alone would end at /bin/t.
    const std::string refused[] = {
        good + "\n",
        "<!-- x -->" + good,
        replace("<string>/bin/true</string>", ""),   // no program
        replace("/bin/true", "bin/true"),            // relative program
        replace("/bin/true", "/bin/&unknown;"),      // unknown entity
        replace("/bin/true", "/bin/a>b"),            // raw '>'
        replace("<key>RunAtLoad</key><true/>", ""),  // a key missing
        replace("<dict><key>org.halvern.x</key>", "<dict><key>org.other</key>"),  // other service
        replace("/tmp/helper.log</string></dict>", "/tmp/other.log</string></dict>"),
        job_file_text("../escape", {"/bin/true"}, "/tmp/helper.log"),
        job_file_text("a/b", {"/bin/true"}, "/tmp/helper.log"),
        job_file_text("", {"/bin/true"}, "/tmp/helper.log"),
        job_file_text("org.x", {std::string("/bin/t\0rue", 10)}, "/tmp/helper.log"),
    };
    for (const auto& text : refused) {
        const auto job = parse_job_file(text);
        EXPECT_FALSE(job) << text;
        if (!job) {
            // Read only after a refusal, since EXPECT_FALSE lets the loop go on and error() needs
            // a result without a value.
            EXPECT_TRUE(job.error().starts_with("job file is not in the launcher's form: "));
        }
    }
}

}  // namespace
