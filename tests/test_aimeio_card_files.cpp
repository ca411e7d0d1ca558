// The card reader's settings of section "aime" and the reading of a card ID
// file: what each file reads as, and the message a failed read leaves.
#include "tests/support/test_support.h"

#include "aimeio/src/aimeio.h"

#include <regex>

namespace {

class aimeio_card_files : public sandbox_test {};

struct settings_case {
    const char *name;
    const char *ini; // null: no segatools.ini at all
    const wchar_t *aime_id_file;
    const wchar_t *felica_id_file;
    bool make_felica_idm;
    bool make_aime_id;
    uint8_t scan_key;
};

const settings_case settings_cases[] = {
    {"no ini file", nullptr, L"DEVICE\\aime.txt", L"DEVICE\\felica.txt", false, true, 13},
    {"no section aime", "[io3]\ntest=0x31\n", L"DEVICE\\aime.txt", L"DEVICE\\felica.txt", false, true, 13},
    {"felicaGen 5 is on", "[aime]\nfelicaGen=5\n", L"DEVICE\\aime.txt", L"DEVICE\\felica.txt", true, true, 13},
    {"aimeGen 0 is off", "[aime]\naimeGen=0\n", L"DEVICE\\aime.txt", L"DEVICE\\felica.txt", false, false, 13},
    {"scan as written", "[aime]\nscan=0x41\n", L"DEVICE\\aime.txt", L"DEVICE\\felica.txt", false, true, 0x41},
    {"hex values", "[aime]\nscan=0x20\nfelicaGen=0x1\naimeGen=0x0\n", L"DEVICE\\aime.txt", L"DEVICE\\felica.txt", true, false, 0x20},
    {"paths as given", "[aime]\naimePath=cards\\mine.txt\nfelicaPath=C:\\cards\\f.txt\n", L"cards\\mine.txt", L"C:\\cards\\f.txt", false, true, 13},
};

TEST_F(aimeio_card_files, settings_come_from_section_aime_with_their_defaults)
{
    for (const settings_case &c : settings_cases) {
        std::remove("segatools.ini");
        if (c.ini != nullptr)
            write_ini(c.ini);
        clear_debug_output();
        card_reader_settings cfg;
        memset(&cfg, 0xAB, sizeof(cfg));
        load_card_reader_settings(&cfg, L".\\segatools.ini");

        EXPECT_STREQ(cfg.aime_id_file, c.aime_id_file) << c.name;
        EXPECT_STREQ(cfg.felica_id_file, c.felica_id_file) << c.name;
        EXPECT_EQ(cfg.make_felica_idm, c.make_felica_idm) << c.name;
        EXPECT_EQ(cfg.make_aime_id, c.make_aime_id) << c.name;
        EXPECT_EQ(cfg.scan_key, c.scan_key) << c.name;
        // The last-error line is printed in every case.
        EXPECT_TRUE(std::regex_match(debug_text(),
                                     std::regex("NFC: felicaPath GetLastError [0-9a-f]+\n")))
            << c.name << ": " << debug_text();
    }
}

TEST_F(aimeio_card_files, a_long_path_is_cut_to_259_characters)
{
    std::string path(300, 'p');
    write_ini("[aime]\naimePath=" + path + "\n");
    card_reader_settings cfg;
    load_card_reader_settings(&cfg, L".\\segatools.ini");
    EXPECT_EQ(std::wstring(cfg.aime_id_file), std::wstring(259, L'p'));
}

// The issue a player met: a comment after the path made a file of that
// name, silently. Windows keeps the text, and so does the reader; it says so.
TEST_F(aimeio_card_files, wrong_settings_are_named_once_each)
{
    write_ini("[aime]\naimePath=DEVICE\\aime.txt ; my card\nscan=269\naimeGen=on\n");
    card_reader_settings cfg;
    load_card_reader_settings(&cfg, L".\\segatools.ini");
    EXPECT_STREQ(cfg.aime_id_file, L"DEVICE\\aime.txt ; my card");
    EXPECT_EQ(cfg.scan_key, 0x0D);
    EXPECT_TRUE(cfg.make_aime_id);
    const char *lines[] = {
        "AimeIO DLL: [aime] aimePath=\"DEVICE\\aime.txt ; my card\" holds a comment: the "
        "whole text is the path; a comment must stand on a line of its own\n",
        "AimeIO DLL: [aime] scan=\"269\" is outside 0x01 to 0xFE: using 0x0D\n",
        "AimeIO DLL: [aime] aimeGen=\"on\" is not a number: using 1\n",
    };
    for (const char *line : lines)
        EXPECT_EQ(count_debug_text(line), 1) << line << debug_text();
    EXPECT_EQ(count_debug_text("AimeIO DLL: [aime]"), 3) << debug_text();
}

struct read_case {
    const char *name;
    const char *content; // null: no file
    size_t nbytes;
    HRESULT result;
    std::vector<uint8_t> bytes;
    const char *message; // the whole debugger output
};

const std::vector<uint8_t> sample = {0x01, 0x23, 0x45, 0x67, 0x89,
                                     0xAB, 0xCD, 0xEF, 0x01, 0x23};
const uint8_t untouched = 0xEE; // what the buffer holds before a read

const read_case read_cases[] = {
    {"20 digits run together", "0123456789ABCDEF0123\n", 10, S_OK, sample, ""},
    {"blank-separated pairs", "01 23 45 67 89 AB CD EF 01 23\n", 10, S_OK, sample, ""},
    {"one pair a line", "01\n23\n45\n67\n89\nAB\nCD\nEF\n01\n23\n", 10, S_OK, sample, ""},
    {"lower case", "0123456789abcdef0123", 10, S_OK, sample, ""},
    {"CR LF line ends and tabs", "\t01 23\r\n45 67\r\n89 ab cd ef 01 23\r\n", 10, S_OK, sample, ""},
    {"what follows is ignored", "0123456789ABCDEF0123 trailing words\n", 10, S_OK, sample, ""},
    {"single-digit bytes", "1 2 3 4 5 6 7 8 9 a\n", 10, S_OK,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
    {"19 digits: the last byte is the last digit", "0123456789012345678", 10, S_OK,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45, 0x67, 0x08}, ""},
    {"18 digits fail at index 9", "012345678901234567\n", 10, E_FAIL,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45, 0x67, 0x00},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[9] failed: -1\n"},
    {"empty file fails at index 0 with -1", "", 10, E_FAIL,
     std::vector<uint8_t>(10, 0), "AimeIO DLL: DEVICE\\card.txt: fscanf[0] failed: -1\n"},
    {"a leading letter fails at index 0 with 0", "G123456789ABCDEF0123\n", 10, E_FAIL,
     std::vector<uint8_t>(10, 0), "AimeIO DLL: DEVICE\\card.txt: fscanf[0] failed: 0\n"},
    {"a typo keeps the bytes before it", "0123456789ABCDEF01G3\n", 10, E_FAIL,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x00},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[9] failed: 0\n"},
    {"dashes between groups, as a card number is printed", "0123-4567-89AB-CDEF-0123\n", 10,
     S_OK, sample, ""},
    {"groups of four between spaces", "0123 4567 89ab cdef 0123\n", 10, S_OK, sample, ""},
    // fscanf's %x took these and read another card without a word.
    {"a 0x prefix is no digit", "0x0123456789ABCDEF0123\n", 10, E_FAIL,
     std::vector<uint8_t>(10, 0), "AimeIO DLL: DEVICE\\card.txt: fscanf[1] failed: 0\n"},
    {"a plus sign is no digit", "+0123456789ABCDEF0123\n", 10, E_FAIL,
     std::vector<uint8_t>(10, 0), "AimeIO DLL: DEVICE\\card.txt: fscanf[0] failed: 0\n"},
    {"an x inside a group is no digit", "01x23456789ABCDEF0123\n", 10, E_FAIL,
     {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "AimeIO DLL: DEVICE\\card.txt: fscanf[1] failed: 0\n"},
    {"a dash only between groups: 19 digits still end in the single digit",
     "0123-4567-8901-2345-678", 10, S_OK,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45, 0x67, 0x08}, ""},
    {"FeliCa file of 20 digits gives its first 8 bytes", "0123456789ABCDEF0123\n", 8, S_OK,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, ""},
    {"no file: S_FALSE, silent, buffer untouched", nullptr, 10, S_FALSE,
     std::vector<uint8_t>(10, untouched), ""},
};

TEST_F(aimeio_card_files, card_id_files_read_as_hex_bytes_or_fail_with_a_message)
{
    for (const read_case &c : read_cases) {
        std::remove("DEVICE/card.txt");
        if (c.content != nullptr)
            write_file("DEVICE/card.txt", c.content);
        clear_debug_output();
        std::vector<uint8_t> bytes(c.nbytes, untouched);
        HRESULT hr = read_card_id_file(L"DEVICE\\card.txt", bytes.data(), bytes.size());
        EXPECT_EQ(hr, c.result) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
        EXPECT_EQ(debug_text(), c.message) << c.name;
    }
}

} // namespace
