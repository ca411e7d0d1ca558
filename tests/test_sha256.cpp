/*
 * SHA-256 against the published examples: a message shorter than a block,
 * one whose padding takes a second block, and a million bytes, over the
 * bytes and over a file read in chunks.
 */
#include "tools/shared/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

struct digest_case {
    const char *name;
    std::string message;
    const char *digest;
};

const digest_case digest_cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks_of_padding", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a_million_a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class sha256_digest : public ::testing::TestWithParam<digest_case> {};

TEST_P(sha256_digest, of_the_bytes_and_of_a_file_is_the_published_one)
{
    const digest_case &c = GetParam();
    EXPECT_EQ(sha256_hex((const uint8_t *)c.message.data(), c.message.size()), c.digest);

    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(c.message.data(), 1, c.message.size(), file), c.message.size());
    std::string hex;
    EXPECT_TRUE(sha256_file_hex(file, &hex)); // from the start, wherever the file stands
    EXPECT_EQ(hex, c.digest);
    fclose(file);
}

INSTANTIATE_TEST_SUITE_P(cases, sha256_digest, ::testing::ValuesIn(digest_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
