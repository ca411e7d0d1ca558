// The card poll's order of sources (phone card, then the scan request or
// key with the card ID files), the getters, the mapping at start-up, the
// keeping of an unreadable card file, and the preconditions.
#include "tests/support/test_support.h"

#include "aimeio/src/aimeio.h"

#include <algorithm>
#include <filesystem>

namespace {

// These are the ten bytes that file_id_text spells: twenty hexadecimal digits, two per byte with
// the high digit first, so "23" becomes 0x23. Change both together, since expect_file_aime_card
// compares the getter's bytes with this array after a test has written the text.
const uint8_t file_id[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
const char file_id_text[] = "0123456789ABCDEF0123\n";
// Shares its first byte with file_id and differs in the other nine, so a comparison of all ten
// tells which source a card came from.
const uint8_t phone_id[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// The virtual key code of Return. Tests that set no scan key in the ini hold this one, so they
// rely on it being the default.
const int return_key = 13;

// What the two getters report for a unit.
struct card_seen {
    HRESULT aime_hr;
    std::vector<uint8_t> aime_id;
    HRESULT felica_hr;
    uint64_t idm;
};

card_seen getters(uint8_t unit = 0)
{
    card_seen seen;
    uint8_t luid[10];
    // The buffer and the IDm start from a known pattern, so that "not written" can be told from
    // "written". Without it the S_FALSE cases would compare indeterminate stack bytes.
    memset(luid, 0xEE, sizeof(luid));
    seen.aime_hr = aime_io_nfc_get_aime_id(unit, luid, sizeof(luid));
    seen.aime_id.assign(luid, luid + sizeof(luid));
    seen.idm = 0xEEEEEEEEEEEEEEEEull;
    seen.felica_hr = aime_io_nfc_get_felica_id(unit, &seen.idm);
    return seen;
}

// Ten bytes of 0xEE, equal to the fill in getters(). If the fill changes, this value and
// unwritten_idm must change with it.
const std::vector<uint8_t> unwritten(10, 0xEE);
const uint64_t unwritten_idm = 0xEEEEEEEEEEEEEEEEull;

class aimeio_poll : public sandbox_test {
protected:
    void TearDown() override
    {
        compat_clear_failures();
        compat_set_async_key_state(return_key, 0);
        sandbox_test::TearDown();
    }

    // An empty text writes no ini and leaves a segatools.ini that is already there in force, which
    // is why the table tests delete the file first. A failed ASSERT ends this helper, not the test
    // that called it.
    void init(const std::string &ini = "")
    {
        if (!ini.empty())
            write_ini(ini);
        ASSERT_EQ(aime_io_init(), S_OK);
        ASSERT_NE(aime_io_file_mapping, nullptr);
    }

    // The id must point to at least ten bytes: all ten are copied for every type, although a
    // FeliCa card uses just the first eight. A pending card_scan_request is left as it is.
    void put_phone_card(uint8_t type, const uint8_t *id)
    {
        aime_io_file_mapping->remote_card_present = 1;
        aime_io_file_mapping->remote_card_type = type;
        memcpy(aime_io_file_mapping->remote_card_id, id, 10);
    }

    // Polls nothing itself, so the caller must have polled just before. The label names the step
    // in a failure, since one test calls this at several points.
    void expect_file_aime_card(const char *label)
    {
        card_seen seen = getters();
        EXPECT_EQ(seen.aime_hr, S_OK) << label;
        EXPECT_EQ(seen.aime_id, std::vector<uint8_t>(file_id, file_id + 10)) << label;
        EXPECT_EQ(seen.felica_hr, S_FALSE) << label;
    }

    // Stricter than two S_FALSE answers: the caller's buffers must also still hold the fill
    // pattern, so a getter that writes first and then reports no card fails here.
    void expect_no_card(const char *label)
    {
        card_seen seen = getters();
        EXPECT_EQ(seen.aime_hr, S_FALSE) << label;
        EXPECT_EQ(seen.aime_id, unwritten) << label;
        EXPECT_EQ(seen.felica_hr, S_FALSE) << label;
        EXPECT_EQ(seen.idm, unwritten_idm) << label;
    }
};

TEST_F(aimeio_poll, api_version_is_0x0100)
{
    EXPECT_EQ(aime_io_get_api_version(), 0x0100);
}

struct phone_card_case {
    const char *name;
    uint8_t type;
    HRESULT aime_hr;
    std::vector<uint8_t> aime_id;
    HRESULT felica_hr;
    uint64_t idm;
};

// No row has both getters answer S_OK. For type 1 the bytes 1 to 8 are read with the first as the
// highest, which gives 0x0102030405060708, and bytes 9 and 10 are dropped. An unknown type gives
// no card but still counts as a card on the phone, so it holds back the scan as well.
const phone_card_case phone_card_cases[] = {
    {"AiMe: all 10 bytes", 0, S_OK, std::vector<uint8_t>(phone_id, phone_id + 10), S_FALSE, unwritten_idm},
    {"FeliCa: first 8 bytes, big-endian", 1, S_FALSE, unwritten, S_OK, 0x0102030405060708ull},
    {"type 2: no card", 2, S_FALSE, unwritten, S_FALSE, unwritten_idm},
    {"type 255: no card", 255, S_FALSE, unwritten, S_FALSE, unwritten_idm},
};

// The phone's card wins over a pending scan request and a held scan key, and
// no file is touched: with a folder DEVICE and no card file, a scan would
// have made one.
TEST_F(aimeio_poll, a_phone_card_comes_first_and_leaves_the_scan_pending)
{
    init();
    std::filesystem::create_directory("DEVICE");
    // The high bit means "down now". The cast is needed because 0x8000 is above the largest SHORT,
    // 32767.
    compat_set_async_key_state(return_key, (SHORT)0x8000);
    for (const phone_card_case &c : phone_card_cases) {
        put_phone_card(c.type, phone_id);
        aime_io_file_mapping->card_scan_request = 1;
        // The second poll shows that a phone card is not used up by being read, unlike a scan
        // request: it is reported for as long as it is present.
        for (int poll = 0; poll < 2; ++poll) {
            EXPECT_EQ(aime_io_nfc_poll(0), S_OK) << c.name;
            card_seen seen = getters();
            EXPECT_EQ(seen.aime_hr, c.aime_hr) << c.name;
            EXPECT_EQ(seen.aime_id, c.aime_id) << c.name;
            EXPECT_EQ(seen.felica_hr, c.felica_hr) << c.name;
            EXPECT_EQ(seen.idm, c.idm) << c.name;
        }
        EXPECT_EQ(aime_io_file_mapping->card_scan_request, 1) << c.name;
        EXPECT_FALSE(file_exists("DEVICE/aime.txt")) << c.name;
    }
}

TEST_F(aimeio_poll, a_pending_scan_is_served_once_the_phone_card_goes_away)
{
    init();
    write_file("DEVICE/aime.txt", file_id_text);
    put_phone_card(2, phone_id);
    aime_io_file_mapping->card_scan_request = 1;
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_no_card("type 2 on the phone");

    // Just the presence flag is cleared. The type and the ID stay in the block, so this also shows
    // that they count for nothing without the flag.
    aime_io_file_mapping->remote_card_present = 0;
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_file_aime_card("card gone");
    EXPECT_EQ(aime_io_file_mapping->card_scan_request, 0);
}

TEST_F(aimeio_poll, a_scan_request_yields_the_file_card_for_exactly_one_poll)
{
    init();
    write_file("DEVICE/aime.txt", file_id_text);
    // A readable file alone yields no card: something has to ask for the scan.
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_no_card("before the request");

    aime_io_file_mapping->card_scan_request = 1;
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_file_aime_card("the poll that consumes it");
    EXPECT_EQ(aime_io_file_mapping->card_scan_request, 0);

    // Nothing asks for a scan now, so this poll must drop the card that the one before it found. A
    // card kept from poll to poll would show here.
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_no_card("the next poll");
}

TEST_F(aimeio_poll, a_held_scan_key_reads_the_file_afresh_at_every_poll)
{
    init("[aime]\nscan=0x41\n");
    write_file("DEVICE/aime.txt", file_id_text);
    // The low bit alone makes the state non-zero, so a poll that tested for "not 0" instead of the
    // high bit would scan here.
    compat_set_async_key_state(0x41, 0x0001); // pressed earlier, not down now
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_no_card("key not down");

    compat_set_async_key_state(0x41, (SHORT)0x8000);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_file_aime_card("key down");

    // The key stays down while the file changes. The new digits must appear at the next poll, so
    // neither a cached ID nor a scan on the key's press alone would pass. Twenty nines make ten
    // bytes of 0x99.
    write_file("DEVICE/aime.txt", "99999999999999999999\n");
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    EXPECT_EQ(getters().aime_id, std::vector<uint8_t>(10, 0x99));

    compat_set_async_key_state(0x41, 0);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_no_card("key up");
}

TEST_F(aimeio_poll, unit_1_changes_nothing_and_its_getters_report_no_card)
{
    init();
    put_phone_card(0, phone_id);
    // Unit 0 is given a card first, so that a poll of unit 1 that cleared or replaced it would be
    // noticed below.
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    aime_io_file_mapping->remote_card_present = 0;
    aime_io_file_mapping->card_scan_request = 1;

    // Unit 1 is answered with S_OK, yet the request stays pending and unit 0 keeps the phone's ID,
    // even though the phone card has gone by now.
    EXPECT_EQ(aime_io_nfc_poll(1), S_OK);
    EXPECT_EQ(aime_io_file_mapping->card_scan_request, 1);
    EXPECT_EQ(getters(0).aime_id, std::vector<uint8_t>(phone_id, phone_id + 10));
    card_seen unit1 = getters(1);
    EXPECT_EQ(unit1.aime_hr, S_FALSE);
    EXPECT_EQ(unit1.aime_id, unwritten);
    EXPECT_EQ(unit1.felica_hr, S_FALSE);

    // The AiMe card above could not test unit 1's FeliCa getter, which would answer S_FALSE for
    // unit 0 too. With a FeliCa card held, the two units must differ.
    put_phone_card(1, phone_id);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    EXPECT_EQ(getters(1).felica_hr, S_FALSE);
    EXPECT_EQ(getters(0).felica_hr, S_OK);
}

// One scan by request: the settings and files before it, and what the poll, the getters and the
// folder must show after it.
struct file_source_case {
    const char *name;
    const char *ini;
    bool device_folder;
    const char *aime_file;   // null: none
    const char *felica_file; // null: none
    HRESULT poll_hr;
    HRESULT aime_hr;
    HRESULT felica_hr;
    // Zero also marks a row whose IDm is made during the poll and so cannot be known beforehand.
    uint64_t idm; // checked when the FeliCa getter answers S_OK and idm != 0
    const char *created; // a file the poll must have made, or null
};

// The rows walk one chain: the AiMe file, then a new AiMe ID if aimeGen is on, then the FeliCa
// file, then a new IDm if felicaGen is on, then no card. With aimeGen on, its default, the chain
// ends before FeliCa. With aimeGen=0 and "zz" in the AiMe file, the scan moves on to the FeliCa
// file and reports 0x0123456789ABCDEF. Finding no card is still S_OK; E_FAIL comes from a
// generator that has no folder to write to.
const file_source_case file_source_cases[] = {
    {"default: the AiMe file", "", true, file_id_text, nullptr, S_OK, S_OK, S_FALSE, 0, nullptr},
    {"default: the FeliCa file is never read", "", true, nullptr, "0123456789ABCDEF\n",
     S_OK, S_OK, S_FALSE, 0, "DEVICE/aime.txt"},
    {"default: no AiMe file makes one", "", true, nullptr, nullptr, S_OK, S_OK, S_FALSE, 0,
     "DEVICE/aime.txt"},
    {"default: no folder fails", "", false, nullptr, nullptr, E_FAIL, S_FALSE, S_FALSE, 0, nullptr},
    {"aimeGen off: the FeliCa file", "[aime]\naimeGen=0\n", true, nullptr, "0123456789ABCDEF\n",
     S_OK, S_FALSE, S_OK, 0x0123456789ABCDEFull, nullptr},
    {"aimeGen off: an unreadable AiMe file falls to FeliCa", "[aime]\naimeGen=0\n", true, "zz\n",
     "0123456789ABCDEF\n", S_OK, S_FALSE, S_OK, 0x0123456789ABCDEFull, nullptr},
    {"aimeGen off, no files, felicaGen off: no card", "[aime]\naimeGen=0\n", true, nullptr, nullptr,
     S_OK, S_FALSE, S_FALSE, 0, nullptr},
    {"aimeGen off, felicaGen on: a FeliCa IDm is made", "[aime]\naimeGen=0\nfelicaGen=1\n", true,
     nullptr, nullptr, S_OK, S_FALSE, S_OK, 0, "DEVICE/felica.txt"},
    {"aimeGen off, felicaGen on, no folder fails", "[aime]\naimeGen=0\nfelicaGen=1\n", false,
     nullptr, nullptr, E_FAIL, S_FALSE, S_FALSE, 0, nullptr},
    {"aimeGen off, unreadable FeliCa file, felicaGen off: no card", "[aime]\naimeGen=0\n", true,
     nullptr, "0123\n", S_OK, S_FALSE, S_FALSE, 0, nullptr},
};

TEST_F(aimeio_poll, a_scan_takes_the_card_files_in_their_order)
{
    for (const file_source_case &c : file_source_cases) {
        // Each row starts without the files and settings of the row before. The ini must go too,
        // because init() writes none for an empty text and would load the old one again.
        std::filesystem::remove_all("DEVICE");
        std::remove("segatools.ini");
        init(c.ini);
        if (c.device_folder)
            std::filesystem::create_directory("DEVICE");
        if (c.aime_file != nullptr)
            write_file("DEVICE/aime.txt", c.aime_file);
        if (c.felica_file != nullptr)
            write_file("DEVICE/felica.txt", c.felica_file);

        // Set anew for each row, since a scan uses the request up.
        aime_io_file_mapping->card_scan_request = 1;
        EXPECT_EQ(aime_io_nfc_poll(0), c.poll_hr) << c.name;
        card_seen seen = getters();
        EXPECT_EQ(seen.aime_hr, c.aime_hr) << c.name;
        EXPECT_EQ(seen.felica_hr, c.felica_hr) << c.name;
        if (c.felica_hr == S_OK && c.idm != 0) {
            EXPECT_EQ(seen.idm, c.idm) << c.name;
        }
        if (c.created != nullptr) {
            EXPECT_TRUE(file_exists(c.created)) << c.name;
        }
        // A generator does not create the missing folder; it fails and leaves the disk as it was.
        if (!c.device_folder) {
            EXPECT_FALSE(file_exists("DEVICE")) << c.name;
        }
        // Only a generator replaces a file; without one, even an unreadable
        // file stays as it is, and nothing is kept aside.
        if (c.aime_file != nullptr) {
            EXPECT_EQ(read_file("DEVICE/aime.txt"), c.aime_file) << c.name;
        }
        if (c.felica_file != nullptr) {
            EXPECT_EQ(read_file("DEVICE/felica.txt"), c.felica_file) << c.name;
        }
        EXPECT_FALSE(file_exists("DEVICE/aime.txt.bak")) << c.name;
        EXPECT_FALSE(file_exists("DEVICE/felica.txt.bak")) << c.name;
    }
}

TEST_F(aimeio_poll, a_made_aime_id_is_reported_and_comes_back_from_the_file)
{
    init();
    std::filesystem::create_directory("DEVICE");
    aime_io_file_mapping->card_scan_request = 1;
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    card_seen made = getters();
    ASSERT_EQ(made.aime_hr, S_OK);
    uint8_t from_file[10];
    // Reads the file apart from the poll, so the reported ID is compared with what is really on
    // disk and not with a copy in memory.
    ASSERT_EQ(read_card_id_file(L"DEVICE\\aime.txt", from_file, sizeof(from_file)), S_OK);
    EXPECT_EQ(made.aime_id, std::vector<uint8_t>(from_file, from_file + 10));

    // The text is kept so that the second scan, this time by key, can be shown to read the file
    // and not write it: the ID and the text stay the same, and the message about a new ID is still
    // there just once.
    std::string file = read_file("DEVICE/aime.txt");
    compat_set_async_key_state(return_key, (SHORT)0x8000);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    EXPECT_EQ(getters().aime_id, made.aime_id);
    EXPECT_EQ(read_file("DEVICE/aime.txt"), file);
    EXPECT_EQ(count_debug_text("Generated random AiMe ID"), 1);
}

// A card file as Notepad saves it with "Unicode": UTF-16 LE with its mark.
std::string notepad_unicode(const std::string &text)
{
    // The byte order mark comes first, then each character followed by a zero byte, the low byte
    // first as UTF-16 LE wants: 'A' becomes 41 00. This holds for ASCII text, which is all the
    // tables pass in. "0123" gives 2 + 8 = 10 bytes.
    std::string out = "\xFF\xFE";
    for (char c : text)
        out += std::string{c, '\0'};
    return out;
}

// One scan of a file that has too few digits but no foreign character, with the generator for its
// kind switched on.
struct keep_case {
    const char *name;
    const char *ini;
    const char *card_file;   // the card file that the scan tries
    std::string content;     // what it holds before the scan
    const char *older_bak;   // an older .bak, or null
    bool kept;               // the content is the .bak afterwards; else: older_bak or none
    const char *message;     // the message about keeping, or null: none
};

const keep_case keep_cases[] = {
    {"a short AiMe file is kept", "", "DEVICE/aime.txt", "0123456789ABCDEF01\n", nullptr, true,
     "AimeIO DLL: DEVICE\\aime.txt: unreadable, kept as DEVICE\\aime.txt.bak\n"},
    {"a short AiMe file replaces an older .bak", "", "DEVICE/aime.txt", "0123\n", "older\n", true,
     "AimeIO DLL: DEVICE\\aime.txt: unreadable, kept as DEVICE\\aime.txt.bak\n"},
    {"a short Notepad file is kept as it is", "", "DEVICE/aime.txt",
     notepad_unicode("0123 4567\r\n"), nullptr, true,
     "AimeIO DLL: DEVICE\\aime.txt: unreadable, kept as DEVICE\\aime.txt.bak\n"},
    {"1024 bytes of blanks are still a card file", "", "DEVICE/aime.txt",
     std::string(1020, ' ') + "01\r\n", nullptr, true,
     "AimeIO DLL: DEVICE\\aime.txt: unreadable, kept as DEVICE\\aime.txt.bak\n"},
    {"an empty AiMe file has nothing to keep", "", "DEVICE/aime.txt", "", "older\n", false,
     nullptr},
    {"an empty AiMe file makes no .bak", "", "DEVICE/aime.txt", "", nullptr, false, nullptr},
    // As Notepad saves a file emptied of its digits.
    {"blank lines have nothing to keep", "", "DEVICE/aime.txt", " \r\n\r\n", "older\n", false,
     nullptr},
    {"a UTF-8 mark alone has nothing to keep", "", "DEVICE/aime.txt", "\xEF\xBB\xBF", "older\n",
     false, nullptr},
    {"a UTF-16 mark and a line end have nothing to keep", "", "DEVICE/aime.txt",
     notepad_unicode("\r\n"), "older\n", false, nullptr},
    {"a short FeliCa file is kept", "[aime]\naimeGen=0\nfelicaGen=1\n", "DEVICE/felica.txt",
     "01234567-89AB\n", nullptr, true,
     "AimeIO DLL: DEVICE\\felica.txt: unreadable, kept as DEVICE\\felica.txt.bak\n"},
};

TEST_F(aimeio_poll, an_unreadable_card_file_is_kept_before_a_new_id_replaces_it)
{
    for (const keep_case &c : keep_cases) {
        std::filesystem::remove_all("DEVICE");
        std::remove("segatools.ini");
        init(c.ini);
        write_file(c.card_file, c.content);
        std::string bak = std::string(c.card_file) + ".bak";
        if (c.older_bak != nullptr)
            write_file(bak, c.older_bak);
        // Drops the messages of init() and of earlier rows, so that the searches below see this
        // scan alone.
        clear_debug_output();

        aime_io_file_mapping->card_scan_request = 1;
        EXPECT_EQ(aime_io_nfc_poll(0), S_OK) << c.name;
        card_seen seen = getters();
        // Which getter answers depends on the row's aimeGen setting; that a new card came out at
        // all is what counts here.
        EXPECT_TRUE(seen.aime_hr == S_OK || seen.felica_hr == S_OK) << c.name;

        // The .bak must equal the old content byte for byte, including the mark and zero bytes of
        // a Notepad file. Otherwise the older .bak is untouched, or there is none.
        if (c.kept) {
            EXPECT_EQ(read_file(bak), c.content) << c.name;
        } else if (c.older_bak != nullptr) {
            EXPECT_EQ(read_file(bak), c.older_bak) << c.name;
        } else {
            EXPECT_FALSE(file_exists(bak)) << c.name;
        }
        // The new ID is in the card file, and the keeping is logged first.
        std::string text = debug_text();
        size_t generated = text.find("AimeIO DLL: Generated random");
        // Needed beside the comparison below: with no "Generated" line the position would be npos,
        // the largest size_t, and any message found would count as earlier.
        EXPECT_NE(generated, std::string::npos) << c.name;
        if (c.message != nullptr) {
            // Checks presence and order at once, since a missing message gives npos, which is not
            // below the position of the new ID.
            EXPECT_LT(text.find(c.message), generated) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text.find("kept as"), std::string::npos) << c.name;
        }
        uint8_t id[10];
        // An AiMe ID is ten bytes and a FeliCa IDm eight; the reader is told how many to expect.
        size_t n = seen.aime_hr == S_OK ? 10 : 8;
        // The path is widened one char at a time, which is right for the ASCII names in the table
        // but not for others.
        EXPECT_EQ(read_card_id_file(std::wstring(c.card_file, c.card_file + strlen(c.card_file)).c_str(),
                                    id, n),
                  S_OK)
            << c.name;
    }
}

// A card file that reads badly and is then held or replaced by another
// program before the card reader opens it again: an open that fails leaves
// it as it is, or, once it is known to be a card file, keeps it before a new
// ID replaces it; it is never replaced unkept.
struct reopen_case {
    const char *name;
    unsigned opens_that_work; // of the read, the check of what it holds, the look for content
    HRESULT result;
    bool kept;
    const char *line;
};

const reopen_case reopen_cases[] = {
    {"the check of what it holds", 1, E_FAIL, false,
     "AimeIO DLL: DEVICE\\aime.txt: left as it is, no new card made: it cannot be read "
     "again: 13\n"},
    {"the look for content before keeping it", 2, S_OK, true,
     "AimeIO DLL: DEVICE\\aime.txt: unreadable, kept as DEVICE\\aime.txt.bak\n"},
};

TEST_F(aimeio_poll, a_card_file_that_cannot_be_opened_again_is_never_replaced_unkept)
{
    const std::string content = "0123\n"; // too few digits
    for (const reopen_case &c : reopen_cases) {
        std::filesystem::remove_all("DEVICE");
        init();
        write_file("DEVICE/aime.txt", content);
        clear_debug_output();

        ASSERT_TRUE(compat_fail_calls("_wfopen", c.opens_that_work, 1, EACCES));
        aime_io_file_mapping->card_scan_request = 1;
        EXPECT_EQ(aime_io_nfc_poll(0), c.result) << c.name;
        EXPECT_EQ(compat_failed_calls("_wfopen"), 1u) << c.name;
        compat_clear_failures();
        EXPECT_NE(debug_text().find(c.line), std::string::npos) << c.name << ": " << debug_text();
        if (c.kept) {
            EXPECT_EQ(read_file("DEVICE/aime.txt.bak"), content) << c.name;
            EXPECT_EQ(getters().aime_hr, S_OK) << c.name;
            EXPECT_NE(read_file("DEVICE/aime.txt"), content) << c.name;
        } else {
            expect_no_card(c.name);
            EXPECT_EQ(read_file("DEVICE/aime.txt"), content) << c.name;
            EXPECT_FALSE(file_exists("DEVICE/aime.txt.bak")) << c.name;
        }
    }
}

// One scan that must fail and leave the file alone, although a generator is switched on.
struct refuse_case {
    const char *name;
    const char *ini;
    const char *card_file; // as the system names it; the ini names it with '\'
    std::string content;
    const char *why; // what the refusal says after "left as it is, no new card made: "
};

std::string elf_header(void)
{
    // The explicit length 16 keeps the zero bytes, at which a plain literal would end. The literal
    // is split after \x7F because the 'E' would otherwise be read as a further hexadecimal digit.
    // With 200 zeros the content is 216 bytes, below the size limit, so its characters and not its
    // size decide.
    return std::string("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16) + std::string(200, '\0');
}

// What is not a card ID file stays as it is: no .bak, no new card.
const refuse_case refuse_cases[] = {
    {"segatools.ini named as the card file", "[aime]\naimePath=segatools.ini\n", "segatools.ini",
     "[aime]\naimePath=segatools.ini\n",
     "a card ID file holds only hexadecimal digits, spaces, tabs, line ends and dashes, "
     "and this one holds '[' at line 1, column 1"},
    {"a program", "", "DEVICE/aime.txt", elf_header(),
     "a card ID file holds only hexadecimal digits, spaces, tabs, line ends and dashes, "
     "and this one holds U+007F at line 1, column 1"},
    {"a big file of blanks", "", "DEVICE/aime.txt", std::string(1021, ' ') + "01\r\n",
     "a card ID file is at most 1024 bytes, and this one is larger"},
    {"a big file that begins as a short card file", "", "DEVICE/aime.txt",
     "0123\n" + std::string(100000, 'z'),
     "a card ID file is at most 1024 bytes, and this one is larger"},
    {"a typo", "", "DEVICE/aime.txt", "0123456789ABCDEF01G3\n",
     "a card ID file holds only hexadecimal digits, spaces, tabs, line ends and dashes, "
     "and this one holds 'G' at line 1, column 19"},
    {"a typo in a Notepad file", "", "DEVICE/aime.txt",
     notepad_unicode("0123456789\r\nABCDEF01 #3\r\n"),
     "a card ID file holds only hexadecimal digits, spaces, tabs, line ends and dashes, "
     "and this one holds '#' at line 2, column 10"},
    {"a note beside too few digits", "", "DEVICE/aime.txt", "0123 (my card)\n",
     "a card ID file holds only hexadecimal digits, spaces, tabs, line ends and dashes, "
     "and this one holds '(' at line 1, column 6"},
    {"a FeliCa file with a 0x", "[aime]\naimeGen=0\nfelicaGen=1\n", "DEVICE/felica.txt",
     "0x0123456789ABCDEF\n",
     "a card ID file holds only hexadecimal digits, spaces, tabs, line ends and dashes, "
     "and this one holds 'x' at line 1, column 2"},
};

TEST_F(aimeio_poll, a_file_that_is_no_card_file_is_never_replaced)
{
    for (const refuse_case &c : refuse_cases) {
        std::filesystem::remove_all("DEVICE");
        std::remove("segatools.ini");
        // Makes sure the folder exists, so that E_FAIL cannot come from a missing one.
        write_file("DEVICE/placeholder", "");
        init(c.ini);
        write_file(c.card_file, c.content);
        clear_debug_output();

        aime_io_file_mapping->card_scan_request = 1;
        EXPECT_EQ(aime_io_nfc_poll(0), E_FAIL) << c.name;
        expect_no_card(c.name);
        EXPECT_EQ(read_file(c.card_file), c.content) << c.name;
        EXPECT_FALSE(file_exists(std::string(c.card_file) + ".bak")) << c.name;
        std::string shown = c.card_file;
        // The log shows paths with a backslash, as the settings spell them, while the test opens
        // the same file with a slash.
        std::replace(shown.begin(), shown.end(), '/', '\\');
        std::string refusal =
            "AimeIO DLL: " + shown + ": left as it is, no new card made: " + c.why + "\n";
        EXPECT_NE(debug_text().find(refusal), std::string::npos)
            << c.name << ": " << debug_text();
        // A refusal must come before the generator, not after it: no new ID may even be announced.
        EXPECT_EQ(debug_text().find("Generated"), std::string::npos) << c.name;
    }
}

struct foreign_path_case {
    const char *name;
    const char *ini;
    const char *content; // of DEVICE/カード.txt, or null: no folder DEVICE
    HRESULT result;
    // A message with a part that varies is given as two entries, such as "card ID file made at "
    // and "/DEVICE/カード.txt\n", with the directory in between left unchecked.
    std::vector<std::string> messages; // in this order
};

// The runtime cannot convert these paths for "%S" (natively in the C locale,
// on Windows outside the ANSI code page), which used to drop each message.
const foreign_path_case foreign_path_cases[] = {
    {"a short file is logged, kept and replaced", "[aime]\naimePath=DEVICE\\カード.txt\n",
     "0123\n", S_OK,
     {"AimeIO DLL: DEVICE\\カード.txt: fscanf[2] failed: -1\n",
      "AimeIO DLL: DEVICE\\カード.txt: the file holds 4 digits, 20 are needed\n",
      "AimeIO DLL: DEVICE\\カード.txt: unreadable, kept as DEVICE\\カード.txt.bak\n",
      "AimeIO DLL: card ID file made at ", "/DEVICE/カード.txt\n",
      "AimeIO DLL: Generated random AiMe ID\n"}},
    {"a missing folder is logged", "[aime]\naimePath=DEVICE\\カード.txt\n", nullptr, E_FAIL,
     {"AimeIO DLL: DEVICE\\カード.txt: fopen failed: 2\n"}},
    {"a missing folder of its own name", "[aime]\naimePath=カード\\aime.txt\n", nullptr, E_FAIL,
     {"AimeIO DLL: カード\\aime.txt: fopen failed: 2\n", "AimeIO DLL: the folder ",
      "/カード does not exist"}},
    {"a FeliCa path too", "[aime]\naimeGen=0\nfelicaPath=DEVICE\\カード.txt\n", "", S_OK,
     {"AimeIO DLL: DEVICE\\カード.txt: fscanf[0] failed: -1\n"}},
};

TEST_F(aimeio_poll, messages_about_a_path_outside_the_code_page_are_logged_in_utf8)
{
    for (const foreign_path_case &c : foreign_path_cases) {
        std::filesystem::remove_all("DEVICE");
        // The ini is not deleted between these rows, as each has a text of its own that init()
        // writes over the last.
        init(c.ini);
        if (c.content != nullptr)
            write_file("DEVICE/カード.txt", c.content);
        clear_debug_output();
        aime_io_file_mapping->card_scan_request = 1;
        EXPECT_EQ(aime_io_nfc_poll(0), c.result) << c.name;
        std::string text = debug_text();
        size_t at = 0;
        for (const std::string &message : c.messages) {
            size_t found = text.find(message, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << message << " in " << text;
            // The next search starts behind this message, which is what enforces the order. A
            // missing message leaves the start where it was, so the rest are still looked for.
            at = found == std::string::npos ? at : found + message.size();
        }
    }
}

TEST_F(aimeio_poll, a_card_file_that_cannot_be_kept_is_not_replaced)
{
    init();
    write_file("DEVICE/aime.txt", "0123456789ABCDEF01\n");
    // A file inside it makes the .bak path a folder that is not empty, so the card file cannot be
    // put in its place.
    write_file("DEVICE/aime.txt.bak/inside", "a folder in the way\n");
    aime_io_file_mapping->card_scan_request = 1;
    EXPECT_EQ(aime_io_nfc_poll(0), E_FAIL);
    expect_no_card("not kept");
    // Keeping has to succeed before anything is written: the 18 digits are still there and no new
    // ID was made. The reason at the end of the message is not compared.
    EXPECT_EQ(read_file("DEVICE/aime.txt"), "0123456789ABCDEF01\n");
    EXPECT_NE(debug_text().find("AimeIO DLL: DEVICE\\aime.txt: could not keep the unreadable "
                                "file as DEVICE\\aime.txt.bak: "),
              std::string::npos)
        << debug_text();
    EXPECT_EQ(debug_text().find("Generated"), std::string::npos);
}

TEST_F(aimeio_poll, without_a_mapping_only_the_scan_key_and_files_work)
{
    setenv("STRUMLIGHT_SESSION", "no/such/session", 1); // the stand-in refuses the name
    write_file("DEVICE/aime.txt", file_id_text);
    // Called directly, because init() would insist on a mapping. Start-up succeeds without one,
    // and each later poll has to cope with the null pointer.
    EXPECT_EQ(aime_io_init(), S_OK);
    EXPECT_EQ(aime_io_file_mapping, nullptr);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_no_card("no mapping, key up");

    compat_set_async_key_state(return_key, (SHORT)0x8000);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_file_aime_card("no mapping, key down");
}

TEST_F(aimeio_poll, init_zeroes_a_block_that_exists_and_a_second_init_leaves_it)
{
    shared_buffer *before = open_session_block();
    ASSERT_NE(before, nullptr);
    // A pattern other than zero, so that the clearing done by aime_io_init can be seen at all.
    memset(before, 0x5A, sizeof(shared_buffer));

    init();
    const shared_buffer zero{};
    EXPECT_EQ(memcmp(before, &zero, sizeof(zero)), 0) << "the later mapper zeroes the block";

    shared_buffer *view = aime_io_file_mapping;
    // Written through the test's own view and read back through the DLL's, which also shows that
    // both look at the same memory. The values would be lost if the second init zeroed the block
    // again.
    before->card_scan_request = 1;
    before->slider_leds[0] = 7;
    write_ini("[aime]\nscan=0x42\n");
    ASSERT_EQ(aime_io_init(), S_OK);
    EXPECT_EQ(aime_io_file_mapping, view);
    EXPECT_EQ(view->card_scan_request, 1);
    EXPECT_EQ(view->slider_leds[0], 7);

    // The settings were loaded again: the new key scans.
    write_file("DEVICE/aime.txt", file_id_text);
    // With the request withdrawn, a scan can come from the new key alone.
    view->card_scan_request = 0;
    compat_set_async_key_state(0x42, (SHORT)0x8000);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    expect_file_aime_card("the reloaded key");
    compat_set_async_key_state(0x42, 0);
}

TEST_F(aimeio_poll, led_colour_goes_nowhere)
{
    init();
    // A copy of the whole block, so a write to any field, not just to the LED colours, would show
    // in the comparison.
    shared_buffer copy = *aime_io_file_mapping;
    aime_io_led_set_color(0, 255, 128, 1);
    EXPECT_EQ(memcmp(&copy, aime_io_file_mapping, sizeof(copy)), 0);
}

struct precondition_case {
    const char *name;
    void (*call)(void);
    const char *message;
};

// The text is a regular expression, so parentheses and dots in it must be escaped. The expression
// has to be a string literal, because the pieces are joined by the compiler. The match stops at
// the file name, so moving code within that file does not break it.
#define FAILS_WITH(expression) \
    "Assertion failed: " expression ", file aimeio/src/aimeio\\.cpp"

// The lambdas capture nothing, which lets them turn into plain function pointers. The rows for
// unit 1 show that the arguments are checked before the unit: a later check would let these calls
// return S_FALSE.
const precondition_case precondition_cases[] = {
    {"null luid",
     [] { aime_io_nfc_get_aime_id(0, nullptr, 10); }, FAILS_WITH("luid != NULL")},
    {"size 8, unit 0",
     [] { uint8_t b[8]; aime_io_nfc_get_aime_id(0, b, sizeof(b)); },
     FAILS_WITH("luid_size == sizeof\\(aime_io_aime_id\\)")},
    {"size 8, unit 1",
     [] { uint8_t b[8]; aime_io_nfc_get_aime_id(1, b, sizeof(b)); },
     FAILS_WITH("luid_size == sizeof\\(aime_io_aime_id\\)")},
    {"null IDm, unit 1",
     [] { aime_io_nfc_get_felica_id(1, nullptr); }, FAILS_WITH("IDm != NULL")},
    {"settings: null cfg",
     [] { load_card_reader_settings(nullptr, L"x.ini"); }, FAILS_WITH("cfg != NULL")},
    {"settings: null filename",
     [] { card_reader_settings cfg; load_card_reader_settings(&cfg, nullptr); },
     FAILS_WITH("filename != NULL")},
    {"AiMe: null path",
     [] { uint8_t b[10]; make_random_aime_id(nullptr, b, 10); }, FAILS_WITH("path != NULL")},
    {"AiMe: null bytes",
     [] { make_random_aime_id(L"a.txt", nullptr, 10); }, FAILS_WITH("bytes != NULL")},
    {"AiMe: no bytes",
     [] { uint8_t b[10]; make_random_aime_id(L"a.txt", b, 0); }, FAILS_WITH("nbytes > 0")},
    {"FeliCa: null path",
     [] { uint8_t b[8]; make_random_felica_idm(nullptr, b, 8); }, FAILS_WITH("path != NULL")},
    {"FeliCa: null bytes",
     [] { make_random_felica_idm(L"f.txt", nullptr, 8); }, FAILS_WITH("bytes != NULL")},
    {"FeliCa: no bytes",
     [] { uint8_t b[8]; make_random_felica_idm(L"f.txt", b, 0); }, FAILS_WITH("nbytes > 0")},
};

TEST_F(aimeio_poll, broken_preconditions_fail_naming_the_expression_and_file)
{
    // In this style each death test starts the test program anew instead of carrying on from a
    // bare fork, which is unreliable once other threads exist. No init() is needed, as the
    // assertions must fire without settings or a mapping.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const precondition_case &c : precondition_cases)
        EXPECT_DEATH(c.call(), c.message) << c.name;
}

} // namespace
