// The staged stand-in runs as root with the launch's environment, so no dynamic loader may start
// it: a loader would honour LD_PRELOAD and LD_LIBRARY_PATH from that environment before any
// confinement.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvern_sys/io.hpp"

namespace {

template <class T>
T read_at(const std::string& image, std::size_t offset) {
    T value{};
    if (offset <= image.size() && sizeof value <= image.size() - offset) {
        std::memcpy(&value, image.data() + offset, sizeof value);
    }
    return value;
}

TEST(StaticLink, StagedStandInNeedsNoLoaderAndNoSharedObject) {
    if (!HALVERN_SANDBOX_EXEC_STATIC) {
        GTEST_SKIP() << "the sanitized build links the stand-in dynamically: AddressSanitizer "
                        "cannot link statically";
    }
    auto image = halvern_sys::read_file(HALVERN_SANDBOX_EXEC);
    ASSERT_TRUE(image) << image.error().message();
    const auto header = read_at<Elf64_Ehdr>(*image, 0);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
    ASSERT_GT(header.e_phnum, 0);
    ASSERT_LE(header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr), image->size());
    bool loadable = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const auto segment = read_at<Elf64_Phdr>(*image, header.e_phoff + i * sizeof(Elf64_Phdr));
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP))
            << "program header " << i << " names a program interpreter";
        loadable = loadable || segment.p_type == PT_LOAD;
        if (segment.p_type != PT_DYNAMIC) {
            continue;
        }
        // A static PIE keeps a dynamic section for relocating itself, never to name a library.
        ASSERT_LE(segment.p_offset + segment.p_filesz, image->size());
        std::vector<Elf64_Sxword> tags;
        for (std::size_t at = segment.p_offset; at < segment.p_offset + segment.p_filesz;
             at += sizeof(Elf64_Dyn)) {
            const auto entry = read_at<Elf64_Dyn>(*image, at);
            if (entry.d_tag == DT_NULL) {
                break;
            }
            tags.push_back(entry.d_tag);
        }
        EXPECT_FALSE(tags.empty());
        for (const Elf64_Sxword tag : tags) {
            EXPECT_NE(tag, DT_NEEDED) << "the dynamic section names a shared object";
        }
    }
    EXPECT_TRUE(loadable);
}

}  // namespace
