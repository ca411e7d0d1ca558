/*
 * The check of the card ID files: each file that a card scan reaches, read
 * with the card reader's own rules (aimeio/src/card_file.h) and shown as
 * the monitor shows a card, or why it does not read, and what aimeGen and
 * felicaGen will make of what is there. A scan with no phone card reads the
 * AiMe file; only with aimeGen=0 and no AiMe card does it go on to the
 * FeliCa file.
 */
#include "tools/monitor/monitor_check.h"

#include "aimeio/src/card_file.h"
#include "common/card_id_text.h"
#include "tools/monitor/monitor_cards.h"

struct card_kind {
    const char *name;
    const char *path_key;
    const char *gen_key;
    size_t bytes;
    const wchar_t *default_path;
};

static const card_kind aime = {"AiMe", "aimePath", "aimeGen", 10, card_default_aime_path};
static const card_kind felica = {"FeliCa", "felicaPath", "felicaGen", 8,
                                 card_default_felica_path};

enum card_state { card_reads, card_no_path, card_no_file, card_no_folder, card_unreadable };

struct card_found {
    const card_kind *kind;
    bool make; // aimeGen or felicaGen on
    std::wstring path, folder;
    card_state state;
    uint8_t id[card_id_max_bytes];
    unsigned digits;         // reads: the digits taken
    std::string reason;      // unreadable: why
    bool replaceable;        // unreadable: whether a new card may take its place
    bool blank;              // replaceable, and nothing in it to keep
    std::string kept_reason; // unreadable and not replaceable: why not
};

static bool is_folder(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

static card_found find_card(const check_setup *setup, const card_kind &kind,
                            const wchar_t *setting, bool make)
{
    card_found found = {};
    found.kind = &kind;
    found.make = make;
    // "aimePath=" reads as an empty path, not as the default.
    if (setting[0] == L'\0') {
        found.state = card_no_path;
        return found;
    }
    found.path = check_path_in_folder(setup, setting);
    found.folder = check_folder_of(found.path);
    FILE *file = _wfopen(found.path.c_str(), L"rb");
    if (file == NULL) {
        found.state = is_folder(found.folder) ? card_no_file : card_no_folder;
        return found;
    }
    card_file_failure failure;
    if (card_file_read(file, found.id, kind.bytes, &failure) == S_OK) {
        found.state = card_reads;
        found.digits = failure.digits;
    } else {
        found.state = card_unreadable;
        found.reason = failure.reason;
        char kept[card_file_reason_size];
        found.replaceable = card_file_replaceable(file, kept);
        found.kept_reason = found.replaceable ? "" : kept;
        rewind(file);
        found.blank = found.replaceable && card_file_blank(file);
    }
    fclose(file);
    return found;
}

static std::string gen_setting(const card_found &found)
{
    return std::string(found.kind->gen_key) + (found.make ? "=1" : "=0");
}

static std::string named(const card_found &found)
{
    return std::string(found.kind->path_key) + " " + check_shown(found.path);
}

static std::string digits_wanted(const card_kind &kind)
{
    return std::to_string(2 * kind.bytes) + " hexadecimal digits";
}

// What follows an unreadable file or a missing one at a scan: `last` when
// the scan goes no further.
static std::string without_card(bool last)
{
    return last ? "a card scan with no card on the phone gives no card"
                : "a card scan goes on to felicaPath";
}

static void say_no_folder(check_setup *setup, const card_found &found)
{
    std::string text = named(found) + ": its folder " + check_shown(found.folder) +
                       " does not exist";
    text += found.make ? ", so " + gen_setting(found) +
                             " cannot make the card file there and every card scan with no "
                             "card on the phone fails"
                       : ", so no card file can be there";
    check_fail(setup, text,
               "create the folder " + check_shown(found.folder) + ", or correct " +
                   found.kind->path_key + " (a relative path starts in the game's folder)");
}

static void say_no_path(check_setup *setup, const card_found &found, bool last)
{
    std::string text = std::string(found.kind->path_key) + " is empty: ";
    std::string fix = std::string("write the card file's path after ") + found.kind->path_key +
                      "=, or delete that line to use " + check_shown(found.kind->default_path);
    if (found.make)
        check_fail(setup, text + gen_setting(found) + " cannot make a card file without a "
                                 "name, so every card scan with no card on the phone fails",
                   fix);
    else
        check_warn(setup, text + "no card file is read, so " + without_card(last), fix);
}

static void say_unreadable(check_setup *setup, const card_found &found, bool last)
{
    std::string text = named(found) + " does not read as a card: " + found.reason + "; ";
    if (!found.make)
        text += gen_setting(found) + ", so " + without_card(last);
    else if (found.replaceable)
        text += "at the first card scan " + gen_setting(found) + " keeps it as " +
                check_shown(found.path + L".bak") + " and makes a new card in its place";
    else
        text += gen_setting(found) + " leaves it as it is (" + found.kept_reason +
                "), so every card scan with no card on the phone fails";
    check_fail(setup, text,
               "write your card's " + digits_wanted(*found.kind) + " into it (spaces, dashes "
               "and line ends may stand between them), or delete it" +
                   (found.make ? " to have a new card made" : ""));
}

static void say_no_file(check_setup *setup, const card_found &found, bool last,
                        const card_found &first)
{
    std::string text = named(found) + ": no file";
    if (found.make) {
        check_pass(setup, text + " yet: " + gen_setting(found) +
                              " makes one there at the first card scan");
        return;
    }
    text += ", and " + gen_setting(found) + " makes none: ";
    if (!last) {
        check_pass(setup, text + without_card(last));
        return;
    }
    check_warn(setup, text + "no card until you make the file",
               "write your AiMe card's " + digits_wanted(aime) + " into " +
                   check_shown(first.path) + " (or a FeliCa IDm's " + digits_wanted(felica) +
                   " into " + check_shown(found.path) + "), or set aimeGen=1 to have a card "
                   "made");
}

// A digit standing alone is a byte of its own: a card number that lost a
// digit still reads, as another card.
static void say_card_read(check_setup *setup, const card_found &found)
{
    std::string card = named(found) + " reads as " + found.kind->name + " card " +
                       monitor_card_id_text(found.id, found.kind->bytes, false);
    if (found.digits == 2 * found.kind->bytes) {
        check_pass(setup, card);
        return;
    }
    check_warn(setup,
               card + ", but from " + std::to_string(found.digits) + " digits: a digit that "
                   "stands alone is read as a pair, with a 0 before it",
               "if a digit is missing, write your card's " + digits_wanted(*found.kind) +
                   " into it; if the card is right, write a 0 before each digit that stands "
                   "alone");
}

static void say_card(check_setup *setup, const card_found &found, bool last,
                     const card_found &first)
{
    switch (found.state) {
    case card_reads:
        say_card_read(setup, found);
        return;
    case card_no_path:
        say_no_path(setup, found, last);
        return;
    case card_no_folder:
        say_no_folder(setup, found);
        return;
    case card_unreadable:
        if (found.make && found.blank)
            check_pass(setup, named(found) + " holds no card yet: " + gen_setting(found) +
                                  " makes one there at the first card scan");
        else
            say_unreadable(setup, found, last);
        return;
    case card_no_file:
        say_no_file(setup, found, last, first);
        return;
    }
}

void check_cards(check_setup *setup)
{
    if (!setup->ini_found)
        return;
    card_reader_settings settings;
    card_settings_read_paths(&settings, setup->ini_path.c_str());
    // The ranges check names a wrong value; the card reader uses the default.
    card_settings_read_numbers(&settings, setup->ini_path.c_str(), NULL);

    card_found first = find_card(setup, aime, settings.aime_id_file, settings.make_aime_id);
    bool to_felica = !first.make && first.state != card_reads;
    say_card(setup, first, false, first);
    if (!to_felica) {
        check_pass(setup, std::string("felicaPath is not read: a card scan reads only aimePath") +
                              (first.make ? " while aimeGen=1" : ", which holds a card"));
        return;
    }
    card_found second =
        find_card(setup, felica, settings.felica_id_file, settings.make_felica_idm);
    say_card(setup, second, true, first);
}
