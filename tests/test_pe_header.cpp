/*
 * The PE header reader that names a DLL's width: the machine field found
 * through the DOS header's pointer, wherever that points, and every file
 * that is not a PE file refused rather than read as some width; and the
 * strings of the version resource, none read from a damaged one.
 */
#include "tools/shared/pe_header.h"
#include "tools/shared/pe_version.h"

#include "tests/support/pe_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// "MZ", the pointer to the PE header at 0x3c, "PE\0\0" and the machine there.
std::vector<uint8_t> pe_file(uint32_t pe_offset, uint16_t machine, const char *signature = "PE")
{
    std::vector<uint8_t> bytes(pe_offset + 24, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; ++i)
        bytes[0x3c + i] = (uint8_t)(pe_offset >> (8 * i));
    bytes[pe_offset] = (uint8_t)signature[0];
    bytes[pe_offset + 1] = (uint8_t)signature[1];
    bytes[pe_offset + 4] = (uint8_t)machine;
    bytes[pe_offset + 5] = (uint8_t)(machine >> 8);
    return bytes;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

struct pe_case {
    const char *name;
    std::vector<uint8_t> bytes;
    bool read;
    uint16_t machine;
    int bits;
};

const pe_case pe_cases[] = {
    {"i386_as_mingw_links_it", pe_file(0x80, 0x014c), true, 0x014c, 32},
    {"amd64", pe_file(0x80, 0x8664), true, 0x8664, 64},
    {"arm64", pe_file(0x80, 0xaa64), true, 0xaa64, 64},
    {"header_far_into_the_file", pe_file(0x12345, 0x8664), true, 0x8664, 64},
    {"another_processor", pe_file(0x80, 0x01c4), true, 0x01c4, 0},
    {"no_mz", [] { auto b = pe_file(0x80, 0x014c); b[0] = 'X'; return b; }(), false, 0, 0},
    {"no_pe_signature", pe_file(0x80, 0x014c, "NE"), false, 0, 0},
    {"pointer_past_the_end", [] { auto b = pe_file(0x80, 0x014c); b[0x3d] = 0x10; return b; }(),
     false, 0, 0},
    {"pointer_beyond_a_long", [] { auto b = pe_file(0x80, 0x014c); b[0x3f] = 0x80; return b; }(),
     false, 0, 0},
    {"cut_inside_the_machine", cut(pe_file(0x80, 0x014c), 0x85), false, 0, 0},
    {"shorter_than_the_dos_header", cut(pe_file(0x80, 0x014c), 0x3e), false, 0, 0},
    {"empty", {}, false, 0, 0},
};

class pe_header : public ::testing::TestWithParam<pe_case> {};

TEST_P(pe_header, reads_the_machine_or_refuses)
{
    const pe_case &c = GetParam();
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    // fwrite takes no null buffer, even for no bytes.
    if (!c.bytes.empty()) {
        ASSERT_EQ(fwrite(c.bytes.data(), 1, c.bytes.size(), file), c.bytes.size());
    }
    uint16_t machine = 0xffff;
    EXPECT_EQ(pe_file_machine(file, &machine), c.read);
    fclose(file);
    if (c.read) {
        EXPECT_EQ(machine, c.machine);
        EXPECT_EQ(pe_machine_bits(machine), c.bits);
    }
}

INSTANTIATE_TEST_SUITE_P(files, pe_header, ::testing::ValuesIn(pe_cases),
                         [](const ::testing::TestParamInfo<pe_case> &info) {
                             return std::string(info.param.name);
                         });

const std::map<std::string, std::string> version_strings = {
    {"ProductName", "strumlight"},
    {"FileVersion", "0.1.0 (commit 0123abc)"},
    {"OriginalFilename", "chuniio_strumlight.dll"},
};

struct version_case {
    const char *name;
    std::string bytes;
    bool read;
};

std::string damaged(std::string bytes, size_t at, char value)
{
    bytes[at] = value;
    return bytes;
}

const std::string with_version_32 = pe_fixture::dll(0x014c, version_strings);

const version_case version_cases[] = {
    {"pe32", with_version_32, true},
    {"pe32_plus", pe_fixture::dll(0x8664, version_strings), true},
    {"no_resource_section", pe_fixture::dll(0x014c), false},
    {"not_a_pe_file", "MZ", false},
    {"cut_inside_the_block", with_version_32.substr(0, with_version_32.size() - 40), false},
    // The resource type is no longer 16.
    {"another_resource_type", damaged(with_version_32, 0x200 + 16, 3), false},
    // The block's first length says more than it holds: nothing of it is read.
    {"block_longer_than_its_data", damaged(with_version_32, 0x200 + 0x59, 0x7f), false},
};

class pe_version : public ::testing::TestWithParam<version_case> {};

TEST_P(pe_version, reads_every_string_or_none)
{
    const version_case &c = GetParam();
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(c.bytes.data(), 1, c.bytes.size(), file), c.bytes.size());
    std::map<std::string, std::string> strings;
    EXPECT_EQ(pe_version_strings(file, &strings), c.read);
    fclose(file);
    if (c.read)
        EXPECT_EQ(strings, version_strings);
}

INSTANTIATE_TEST_SUITE_P(files, pe_version, ::testing::ValuesIn(version_cases),
                         [](const ::testing::TestParamInfo<version_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
