// The two random ID generators: the ID's rules, the file's exact bytes, IDs
// that never repeat within a second, a failing random source, and a folder
// that does not exist.
//
// This program defines time() itself, so a test can pin the second in which
// two IDs are made: generators seeded from the clock then make the same ID.
#include "tests/support/test_support.h"

#include "aimeio/src/aimeio.h"

#include <filesystem>
#include <set>
#include <signal.h>
#include <sys/resource.h>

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
    void SetUp() override
    {
        sandbox_test::SetUp();
        std::filesystem::create_directory("DEVICE");
    }
    void TearDown() override
    {
        pinned_time = -1;
        compat_clear_failures();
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

TEST_F(aimeio_generate, felica_idm_starts_with_0_and_is_written_in_upper_case)
{
    uint8_t idm[8];
    ASSERT_EQ(make_random_felica_idm(L"DEVICE\\felica.txt", idm, sizeof(idm)), S_OK);
    EXPECT_LE(idm[0], 0x0F);
    std::string file = read_file("DEVICE/felica.txt");
    EXPECT_EQ(file, hex(idm, 8, "%02X") + "\r\n");
    EXPECT_EQ(file[0], '0');
    EXPECT_EQ(file.find_first_of("abcdef"), std::string::npos) << file;
    EXPECT_EQ(debug_text(), "AimeIO DLL: card ID file made at " +
                                std::filesystem::current_path().string() +
                                "/DEVICE/felica.txt\nAimeIO DLL: Generated random FeliCa ID\n");
}

TEST_F(aimeio_generate, aime_id_is_20_decimal_digits_never_starting_with_3)
{
    uint8_t id[10];
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\aime.txt", id, sizeof(id)), S_OK);
    std::string file = read_file("DEVICE/aime.txt");
    EXPECT_EQ(file, hex(id, 10, "%02x") + "\r\n");
    EXPECT_EQ(file.find_first_not_of("0123456789"), 20u) << file;
    EXPECT_NE(file[0], '3');
    EXPECT_EQ(debug_text(), "AimeIO DLL: card ID file made at " +
                                std::filesystem::current_path().string() +
                                "/DEVICE/aime.txt\nAimeIO DLL: Generated random AiMe ID\n");
}

TEST_F(aimeio_generate, a_generated_file_reads_back_as_the_same_id)
{
    uint8_t id[10], again[10];
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\aime.txt", id, sizeof(id)), S_OK);
    ASSERT_EQ(read_card_id_file(L"DEVICE\\aime.txt", again, sizeof(again)), S_OK);
    EXPECT_EQ(memcmp(id, again, sizeof(id)), 0);
}

// Two readers started in the same second once made the same card.
TEST_F(aimeio_generate, ids_made_in_the_same_second_differ)
{
    pinned_time = 1234567;
    uint8_t first[10], second[10];
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\a1.txt", first, sizeof(first)), S_OK);
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\a2.txt", second, sizeof(second)), S_OK);
    EXPECT_NE(memcmp(first, second, sizeof(first)), 0);
    EXPECT_NE(read_file("DEVICE/a1.txt"), read_file("DEVICE/a2.txt"));

    uint8_t felica1[8], felica2[8];
    ASSERT_EQ(make_random_felica_idm(L"DEVICE\\f1.txt", felica1, sizeof(felica1)), S_OK);
    ASSERT_EQ(make_random_felica_idm(L"DEVICE\\f2.txt", felica2, sizeof(felica2)), S_OK);
    EXPECT_NE(memcmp(felica1, felica2, sizeof(felica1)), 0);
}

// Over many IDs every digit turns up at every place (but 3 first), and every
// low nibble of an IDm's first byte: a digit or a byte left out, or one
// fixed, shows. With 400 draws a rightful miss is below one in a billion.
TEST_F(aimeio_generate, every_allowed_digit_turns_up_at_every_place)
{
    std::vector<std::set<int>> aime_digits(20);
    std::set<int> first_nibbles;
    bool high_byte_seen = false;
    for (int n = 0; n < 400; ++n) {
        uint8_t id[10], idm[8];
        ASSERT_EQ(make_random_aime_id(L"DEVICE\\aime.txt", id, sizeof(id)), S_OK);
        ASSERT_EQ(make_random_felica_idm(L"DEVICE\\felica.txt", idm, sizeof(idm)), S_OK);
        for (int i = 0; i < 20; ++i) {
            int digit = i % 2 == 0 ? id[i / 2] >> 4 : id[i / 2] & 0x0F;
            ASSERT_LE(digit, 9) << hex(id, 10, "%02x");
            aime_digits[i].insert(digit);
        }
        ASSERT_LE(idm[0], 0x0F);
        first_nibbles.insert(idm[0]);
        for (int i = 1; i < 8; ++i)
            high_byte_seen = high_byte_seen || idm[i] >= 0x80;
    }
    EXPECT_EQ(aime_digits[0], (std::set<int>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    for (int i = 1; i < 20; ++i)
        EXPECT_EQ(aime_digits[i].size(), 10u) << "digit " << i;
    EXPECT_EQ(first_nibbles.size(), 16u);
    EXPECT_TRUE(high_byte_seen);
}

struct random_failure_case {
    const char *name;
    HRESULT (*generate)(const wchar_t *, uint8_t *, size_t);
    size_t nbytes;
    unsigned skip; // random draws that work before the failure
};

const random_failure_case random_failure_cases[] = {
    {"AiMe, at once", make_random_aime_id, 10, 0},
    {"AiMe, midway through the digits", make_random_aime_id, 10, 7},
    {"FeliCa", make_random_felica_idm, 8, 0},
};

TEST_F(aimeio_generate, a_failing_random_source_makes_no_card_file)
{
    for (const random_failure_case &c : random_failure_cases) {
        clear_debug_output();
        compat_fail_calls("BCryptGenRandom", c.skip, 1, (int)STATUS_UNSUCCESSFUL);
        uint8_t bytes[10];
        EXPECT_EQ(c.generate(L"DEVICE\\card.txt", bytes, c.nbytes), E_FAIL) << c.name;
        EXPECT_EQ(debug_text(), "AimeIO DLL: BCryptGenRandom failed: c0000001\n") << c.name;
        EXPECT_FALSE(file_exists("DEVICE/card.txt")) << c.name;
    }
}

// A card file that stops short on the disk (a full one; here the process's
// file size limit) is no card, and what part of it was written goes: the
// next scan starts afresh rather than keep it as a .bak.
TEST_F(aimeio_generate, a_card_file_cut_short_on_the_disk_makes_no_card)
{
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = 6;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    for (const random_failure_case &c : random_failure_cases) {
        clear_debug_output();
        uint8_t bytes[10];
        EXPECT_EQ(c.generate(L"DEVICE\\card.txt", bytes, c.nbytes), E_FAIL) << c.name;
        EXPECT_EQ(debug_text(), "AimeIO DLL: DEVICE\\card.txt: could not write the card ID, "
                                "no card made: " + std::to_string(EFBIG) + "\n")
            << c.name;
        EXPECT_FALSE(file_exists("DEVICE/card.txt")) << c.name;
    }
    limit.rlim_cur = unlimited;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// The module makes no folders; the player is told which one is missing once,
// and again only after a card file was made since.
TEST_F(aimeio_generate, a_missing_folder_fails_creates_nothing_and_is_told_once)
{
    uint8_t bytes[10];
    ASSERT_EQ(make_random_aime_id(L"DEVICE\\aime.txt", bytes, 10), S_OK);
    std::string told = "AimeIO DLL: the folder " + std::filesystem::current_path().string() +
                       "/NOWHERE does not exist, so no card ID file can be made there: "
                       "create it\n";
    clear_debug_output();
    for (int scan = 0; scan < 3; ++scan) {
        EXPECT_EQ(make_random_aime_id(L"NOWHERE\\aime.txt", bytes, 10), E_FAIL);
        EXPECT_EQ(make_random_felica_idm(L"NOWHERE\\felica.txt", bytes, 8), E_FAIL);
    }
    EXPECT_EQ(count_debug_text("AimeIO DLL: NOWHERE\\aime.txt: fopen failed: 2\n"), 3);
    EXPECT_EQ(count_debug_text("AimeIO DLL: NOWHERE\\felica.txt: fopen failed: 2\n"), 3);
    EXPECT_EQ(count_debug_text(told), 1) << debug_text();
    EXPECT_EQ(debug_text().find("AimeIO DLL: NOWHERE\\aime.txt: fopen failed: 2\n" + told), 0u)
        << "told right after the first failure: " << debug_text();
    EXPECT_EQ(debug_text().find("Generated"), std::string::npos);
    EXPECT_FALSE(file_exists("NOWHERE"));

    // Another folder is another fault.
    EXPECT_EQ(make_random_felica_idm(L"ELSEWHERE\\felica.txt", bytes, 8), E_FAIL);
    EXPECT_EQ(count_debug_text("AimeIO DLL: the folder " +
                               std::filesystem::current_path().string() +
                               "/ELSEWHERE does not exist"),
              1);

    std::filesystem::create_directory("NOWHERE");
    ASSERT_EQ(make_random_aime_id(L"NOWHERE\\aime.txt", bytes, 10), S_OK);
    std::filesystem::remove_all("NOWHERE");
    clear_debug_output();
    EXPECT_EQ(make_random_aime_id(L"NOWHERE\\aime.txt", bytes, 10), E_FAIL);
    EXPECT_EQ(count_debug_text(told), 1) << "gone again since a file was made";
}

} // namespace
