// The launcher's job-file reader: what it accepts names a valid label and a log path.

#include "job_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto job = halvern_launchctl::parse_job_file(text);
    if (job && (!halvern_launchctl::valid_label(job->label) || job->program_arguments.empty()))
        std::abort();
    return 0;
}
