// The two random ID generators: the ID's rules, the file's exact bytes, the
// seed taken from the second, and a folder that does not exist.
//
// This program defines time() itself, so a test can pin the second that the
// generators seed from; the module's objects are linked in and call it.
#include "tests/support/test_support.h"

#include "aimeio/src/aimeio.h"

#include <filesystem>

static time_t pinned_time = -1; // -1: the real clock

extern "C" time_t time(time_t *out)
{
    time_t now = pinned_time;
    if (now < 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr)
        *out = now;
    return now;
}

namespace {

class aimeio_generate : public sandbox_test {
protected:
    void TearDown() override
    {
        pinned_time = -1;
        sandbox_test::TearDown();
    }
};

std::string hex(const uint8_t *bytes, size_t n, const char *format)
{
    std::string text;
    char piece[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(piece, sizeof(piece), format, bytes[i]);
        text += piece;
    }
    return text;
}

// The draws the design fixes: one rand() per digit, first then second digit,
// the whole ID drawn again (unseeded) while its first digit is 3.
std::vector<uint8_t> expected_aime_id(unsigned seed)
{
    srand(seed);
    std::vector<uint8_t> id(10);
    do {
        for (uint8_t &byte : id) {
            int first = rand() % 10;
            byte = (uint8_t)(first * 16 + rand() % 10);
        }
    } while ((id[0] >> 4) == 3);
    return id;
}

// A second whose first draw is the digit 3, so the redraw rule is exercised.
unsigned seed_with_first_digit_3(void)
{
    for (unsigned seed = 1;; ++seed) {
        srand(seed);
        if (rand() % 10 == 3)
            return seed;
    }
}

TEST_F(aimeio_generate, felica_idm_starts_with_0_and_is_written_in_upper_case)
{
    pinned_time = 1700000000;
    std::filesystem::create_directory("DEVICE");
    uint8_t idm[8];
    ASSERT_EQ(make_random_felica_idm(L"DEVICE\\felica.txt", idm, sizeof(idm)), S_OK);

    srand(1700000000u);
    uint8_t expected[8];
    for (uint8_t &byte : expected)
        byte = (uint8_t)rand();
    expected[0] &= 0x0F;
    EXPECT_EQ(std::vector<uint8_t>(idm, idm + 8), std::vector<uint8_t>(expected, expected + 8));
    EXPECT_LE(idm[0], 0x0F);

    std::string file = read_file("DEVICE/felica.txt");
    EXPECT_EQ(file, hex(idm, 8, "%02X") + "\r\n");
    EXPECT_EQ(file[0], '0');
    EXPECT_EQ(debug_text(), "AimeIO DLL: Generated random FeliCa ID\n");
}

TEST_F(aimeio_generate, aime_id_is_20_decimal_digits_never_starting_with_3)
{
    unsigned seed = seed_with_first_digit_3();
    pinned_time = (time_t)seed;
    std::filesystem::create_directory("DEVICE");
    uint8_t id[10];
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\aime.txt", id, sizeof(id)), S_OK);

    EXPECT_EQ(std::vector<uint8_t>(id, id + 10), expected_aime_id(seed));
    EXPECT_NE(id[0] >> 4, 3);
    std::string file = read_file("DEVICE/aime.txt");
    EXPECT_EQ(file, hex(id, 10, "%02x") + "\r\n");
    EXPECT_EQ(file.find_first_not_of("0123456789"), 20u) << file;
    EXPECT_NE(file[0], '3');
    EXPECT_EQ(debug_text(), "AimeIO DLL: Generated random AiMe ID\n");
}

TEST_F(aimeio_generate, a_generated_file_reads_back_as_the_same_id)
{
    std::filesystem::create_directory("DEVICE");
    uint8_t id[10], again[10];
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\aime.txt", id, sizeof(id)), S_OK);
    ASSERT_EQ(read_card_id_file(L"DEVICE\\aime.txt", again, sizeof(again)), S_OK);
    EXPECT_EQ(memcmp(id, again, sizeof(id)), 0);
}

TEST_F(aimeio_generate, the_same_second_gives_the_same_bytes)
{
    std::filesystem::create_directory("DEVICE");
    pinned_time = 1234567;
    uint8_t first[10], second[10];
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\a1.txt", first, sizeof(first)), S_OK);
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\a2.txt", second, sizeof(second)), S_OK);
    EXPECT_EQ(memcmp(first, second, sizeof(first)), 0);
    EXPECT_EQ(read_file("DEVICE/a1.txt"), read_file("DEVICE/a2.txt"));

    uint8_t felica1[8], felica2[8];
    ASSERT_EQ(make_random_felica_idm(L"DEVICE\\f1.txt", felica1, sizeof(felica1)), S_OK);
    ASSERT_EQ(make_random_felica_idm(L"DEVICE\\f2.txt", felica2, sizeof(felica2)), S_OK);
    EXPECT_EQ(memcmp(felica1, felica2, sizeof(felica1)), 0);

    // The next second seeds anew.
    pinned_time = 1234568;
    uint8_t later[10];
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\a3.txt", later, sizeof(later)), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(later, later + 10), expected_aime_id(1234568));
}

struct missing_folder_case {
    const char *name;
    HRESULT (*generate)(const wchar_t *, uint8_t *, size_t);
    const wchar_t *path;
    const char *message;
};

const missing_folder_case missing_folder_cases[] = {
    {"AiMe", make_random_aime_id, L"NOWHERE\\aime.txt",
     "AimeIO DLL: NOWHERE\\aime.txt: fopen failed: 2\n"},
    {"FeliCa", make_random_felica_idm, L"NOWHERE\\felica.txt",
     "AimeIO DLL: NOWHERE\\felica.txt: fopen failed: 2\n"},
};

TEST_F(aimeio_generate, a_missing_folder_fails_and_creates_nothing)
{
    for (const missing_folder_case &c : missing_folder_cases) {
        clear_debug_output();
        uint8_t bytes[10];
        EXPECT_EQ(c.generate(c.path, bytes, sizeof(bytes)), E_FAIL) << c.name;
        EXPECT_EQ(debug_text(), c.message) << c.name;
        EXPECT_FALSE(file_exists("NOWHERE")) << c.name;
    }
}

} // namespace
