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

// A card file as Windows editors save it: with a byte order mark, and in
// UTF-16 (Notepad's "Unicode"), from ASCII text.
std::string utf8_bom(const std::string &text)
{
    return "\xEF\xBB\xBF" + text;
}

std::string utf16(const std::string &text, bool little_endian)
{
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : text)
        out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
}

struct read_case {
    const char *name;
    std::string content;
    size_t nbytes;
    HRESULT result;
    std::vector<uint8_t> bytes;
    const char *message; // the whole debugger output
};

const std::vector<uint8_t> sample = {0x01, 0x23, 0x45, 0x67, 0x89,
                                     0xAB, 0xCD, 0xEF, 0x01, 0x23};
const uint8_t untouched = 0xEE; // what the buffer holds before a read
const std::vector<uint8_t> nothing_read(10, 0);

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
     "AimeIO DLL: DEVICE\\card.txt: fscanf[9] failed: -1\n"
     "AimeIO DLL: DEVICE\\card.txt: the file holds 18 digits, 20 are needed\n"},
    {"12 digits in groups", "0123-4567-8901\n", 10, E_FAIL,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[6] failed: -1\n"
     "AimeIO DLL: DEVICE\\card.txt: the file holds 12 digits, 20 are needed\n"},
    {"a FeliCa file of one digit", " 7\n", 8, E_FAIL, {7, 0, 0, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[1] failed: -1\n"
     "AimeIO DLL: DEVICE\\card.txt: the file holds 1 digit, 16 are needed\n"},
    {"empty file fails at index 0 with -1", "", 10, E_FAIL, nothing_read,
     "AimeIO DLL: DEVICE\\card.txt: fscanf[0] failed: -1\n"
     "AimeIO DLL: DEVICE\\card.txt: the file holds 0 digits, 20 are needed\n"},
    {"a leading letter fails at index 0 with 0", "G123456789ABCDEF0123\n", 10, E_FAIL,
     nothing_read,
     "AimeIO DLL: DEVICE\\card.txt: fscanf[0] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 1: 'G' is no hexadecimal digit\n"},
    {"a typo keeps the bytes before it", "0123456789ABCDEF01G3\n", 10, E_FAIL,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x00},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[9] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 19: 'G' is no hexadecimal digit\n"},
    {"a typo on the third line is placed there", "01 23 45\r\n67 89\r\n\tAB CD EF O1 23\r\n", 10,
     E_FAIL, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[8] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 3, column 11: 'O' is no hexadecimal digit\n"},
    {"dashes between groups, as a card number is printed", "0123-4567-89AB-CDEF-0123\n", 10,
     S_OK, sample, ""},
    {"groups of four between spaces", "0123 4567 89ab cdef 0123\n", 10, S_OK, sample, ""},
    // fscanf's %x took these and read another card without a word.
    {"a 0x prefix is no digit", "0x0123456789ABCDEF0123\n", 10, E_FAIL, nothing_read,
     "AimeIO DLL: DEVICE\\card.txt: fscanf[1] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 2: 'x' is no hexadecimal digit\n"},
    {"a plus sign is no digit", "+0123456789ABCDEF0123\n", 10, E_FAIL, nothing_read,
     "AimeIO DLL: DEVICE\\card.txt: fscanf[0] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 1: '+' is no hexadecimal digit\n"},
    {"an x inside a group is no digit", "01x23456789ABCDEF0123\n", 10, E_FAIL,
     {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[1] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 3: 'x' is no hexadecimal digit\n"},
    {"a dash only between groups: 19 digits still end in the single digit",
     "0123-4567-8901-2345-678", 10, S_OK,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45, 0x67, 0x08}, ""},
    {"FeliCa file of 20 digits gives its first 8 bytes", "0123456789ABCDEF0123\n", 8, S_OK,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, ""},

    // As Notepad saves them: the same digits, whatever the encoding.
    {"UTF-8 with its mark", utf8_bom("0123456789ABCDEF0123\r\n"), 10, S_OK, sample, ""},
    {"UTF-16 LE with its mark", utf16("0123 4567 89ab cdef 0123\r\n", true), 10, S_OK, sample, ""},
    {"UTF-16 BE with its mark", utf16("01-23-45-67-89-AB-CD-EF-01-23", false), 10, S_OK, sample,
     ""},
    {"FeliCa in UTF-16 LE", utf16("0123456789ABCDEF\r\n", true), 8, S_OK,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, ""},
    {"UTF-16 LE too short", utf16("0123456789\r\n", true), 10, E_FAIL,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[5] failed: -1\n"
     "AimeIO DLL: DEVICE\\card.txt: the file holds 10 digits, 20 are needed\n"},
    {"UTF-16 LE with a typo on line 2", utf16("0123456789\r\nABCDEF01g3\r\n", true), 10, E_FAIL,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[9] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 2, column 9: 'g' is no hexadecimal digit\n"},
    {"a mark alone is an empty file", utf16("", false), 10, E_FAIL, nothing_read,
     "AimeIO DLL: DEVICE\\card.txt: fscanf[0] failed: -1\n"
     "AimeIO DLL: DEVICE\\card.txt: the file holds 0 digits, 20 are needed\n"},
    {"UTF-16 LE with an odd last byte", utf16("0123456789ABCDEF0123", true) + "3", 10, S_OK,
     sample, ""},
    {"UTF-16 without its mark: the zero byte is no digit", std::string("0\0" "1\0", 4), 10,
     E_FAIL, nothing_read,
     "AimeIO DLL: DEVICE\\card.txt: fscanf[1] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 2: U+0000 is no hexadecimal digit\n"},
    {"a second mark is no digit", utf8_bom(utf8_bom("0123456789ABCDEF0123")), 10, E_FAIL,
     nothing_read,
     "AimeIO DLL: DEVICE\\card.txt: fscanf[0] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 1: U+FEFF is no hexadecimal digit\n"},

    // The character in the message is the one the editor shows.
    {"a UTF-8 letter is one character", "01\xC3\xA9" "23456789ABCDEF0123", 10, E_FAIL,
     {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[1] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 3: U+00E9 is no hexadecimal digit\n"},
    {"a UTF-8 emoji is one character", "0123\xF0\x9F\x98\x80" "23456789ABCDEF0123", 10, E_FAIL,
     {0x01, 0x23, 0, 0, 0, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[2] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 5: U+1F600 is no hexadecimal digit\n"},
    {"a byte of no UTF-8 sequence stands for itself", "0123\xE9" "3456789ABCDEF0123", 10,
     E_FAIL, {0x01, 0x23, 0, 0, 0, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[2] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 5: U+00E9 is no hexadecimal digit\n"},
    // A longer form than UTF-8 allows would pass for the digit it encodes.
    {"an overlong '1' is no digit", "0123\xE0\x80\xB1" "23456789ABCDEF0123", 10, E_FAIL,
     {0x01, 0x23, 0, 0, 0, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[2] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 5: U+00E0 is no hexadecimal digit\n"},
    {"a UTF-16 surrogate pair is one character",
     utf16("0123", true) + std::string("\x3D\xD8\x00\xDE", 4), 10, E_FAIL,
     {0x01, 0x23, 0, 0, 0, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[2] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 5: U+1F600 is no hexadecimal digit\n"},
    // Text mode once ended the file at a Ctrl-Z; read as it is, it is no digit.
    {"a Ctrl-Z byte is no digit", "0123456789\x1A" "ABCDEF0123", 10, E_FAIL,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0, 0, 0, 0, 0},
     "AimeIO DLL: DEVICE\\card.txt: fscanf[5] failed: 0\n"
     "AimeIO DLL: DEVICE\\card.txt: line 1, column 11: U+001A is no hexadecimal digit\n"},
};

TEST_F(aimeio_card_files, card_id_files_read_as_hex_bytes_or_fail_with_a_message)
{
    for (const read_case &c : read_cases) {
        std::remove("DEVICE/card.txt");
        write_file("DEVICE/card.txt", c.content);
        clear_debug_output();
        std::vector<uint8_t> bytes(c.nbytes, untouched);
        HRESULT hr = read_card_id_file(L"DEVICE\\card.txt", bytes.data(), bytes.size());
        EXPECT_EQ(hr, c.result) << c.name;
        EXPECT_EQ(bytes, std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.nbytes))
            << c.name;
        EXPECT_EQ(debug_text(), c.message) << c.name;
    }
}

TEST_F(aimeio_card_files, no_file_is_s_false_silent_and_leaves_the_buffer)
{
    std::vector<uint8_t> bytes(10, untouched);
    EXPECT_EQ(read_card_id_file(L"DEVICE\\none.txt", bytes.data(), bytes.size()), S_FALSE);
    EXPECT_EQ(bytes, std::vector<uint8_t>(10, untouched));
    EXPECT_EQ(debug_text(), "");
}

} // namespace
