/*
 * Fuzzes the stand-in's ini reader, GetPrivateProfileIntW and
 * GetPrivateProfileStringW, on whatever a segatools.ini may hold. At the
 * first input it checks the table of measured answers that the Wine probe
 * reads too (tests/support/ini_cases.h), so a fuzzer build never runs on a
 * reader that has drifted from Windows. Each input is then read as it is,
 * and again with another section after it: since the first section of a
 * name wins and a section ends at the next one, what follows the text must
 * never change an answer that the text gave, and every string answer fits
 * its buffer.
 */
#include "fuzz/fuzz_support.h"

#include "tests/support/ini_cases.h"

#include <stdlib.h>
#include <string>
#include <unistd.h>

static std::string ini_path;
static std::wstring ini_wide_path;

static void write_ini(const std::string &text)
{
    FILE *file = fopen(ini_path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

struct ini_answer {
    UINT number;
    std::wstring text;
    DWORD length;
};

static ini_answer read_key(const wchar_t *section, const wchar_t *key)
{
    ini_answer answer = {};
    answer.number = GetPrivateProfileIntW(section, key, ini_int_default,
                                          ini_wide_path.c_str());
    wchar_t text[16];
    wmemset(text, L'#', 16);
    answer.length = GetPrivateProfileStringW(section, key, L"none", text, 16,
                                             ini_wide_path.c_str());
    if (answer.length > 15 || text[answer.length] != L'\0')
        __builtin_trap();
    answer.text = text;
    return answer;
}

static void remove_ini_folder(void)
{
    unlink(ini_path.c_str());
    rmdir(ini_path.substr(0, ini_path.rfind('/')).c_str());
}

static void check_measured_table(void)
{
    for (const ini_int_case &c : ini_int_cases) {
        write_ini(c.ini);
        if ((int)read_key(L"sec", L"k").number != c.expected) {
            fprintf(stderr, "ini reader differs from Windows: %s\n", c.name);
            abort();
        }
    }
}

// The file every input is written to, in a folder of its own; the table is
// checked there first.
static bool set_up(void)
{
    // In memory: every input is written twice and read six times.
    char folder[] = "/dev/shm/strumlight-fuzz-ini-XXXXXX";
    if (mkdtemp(folder) == NULL)
        abort();
    ini_path = std::string(folder) + "/segatools.ini";
    ini_wide_path.assign(ini_path.begin(), ini_path.end());
    atexit(remove_ini_folder);
    check_measured_table();
    return true;
}

static bool same(const ini_answer &a, const ini_answer &b)
{
    return a.number == b.number && a.text == b.text && a.length == b.length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = set_up();
    (void)ready;
    std::string text((const char *)data, size);
    // UTF-16 text would read the appended bytes as other characters.
    if (size >= 2 && (uint8_t)text[0] == 0xFF && (uint8_t)text[1] == 0xFE)
        return 0;
    static const wchar_t *const names[][2] = {
        {L"sec", L"k"}, {L"aime", L"aimePath"}, {L"io3", L"test"}};
    ini_answer alone[3];
    write_ini(text);
    for (int i = 0; i < 3; ++i)
        alone[i] = read_key(names[i][0], names[i][1]);
    write_ini(text + "\n[zz]\nk=1\naimePath=x\ntest=2\n");
    for (int i = 0; i < 3; ++i) {
        if (!same(read_key(names[i][0], names[i][1]), alone[i]))
            __builtin_trap();
    }
    return 0;
}
