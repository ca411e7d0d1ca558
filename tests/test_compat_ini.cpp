// The ini stand-in answers as Windows (through Wine) does for segatools.ini.
#include "tests/support/test_support.h"

#include "compat/win32.h"

namespace {

class compat_ini : public sandbox_test {};

struct int_case {
    const char *name;
    const char *ini;
    int expected;
};

// Each file holds [sec] with the key k unless the case says otherwise; the
// default is 777.
const int_case int_cases[] = {
    {"decimal", "[sec]\nk=42\n", 42},
    {"no clamp", "[sec]\nk=65537\n", 65537},
    {"lower-case hex", "[sec]\nk=0x0D\n", 13},
    {"upper-case X stops", "[sec]\nk=0X1F\n", 0},
    {"octal prefix", "[sec]\nk=0o17\n", 15},
    {"binary prefix", "[sec]\nk=0b101\n", 5},
    {"leading zero is decimal", "[sec]\nk=010\n", 10},
    {"negative", "[sec]\nk=-5\n", -5},
    {"negative hex", "[sec]\nk=-0x10\n", -16},
    {"plus sign", "[sec]\nk=+7\n", 7},
    {"sign then blank", "[sec]\nk=- 4\n", 0},
    {"wraps at 2^32", "[sec]\nk=4294967296\n", 0},
    {"all ones", "[sec]\nk=4294967295\n", -1},
    {"stops at a letter", "[sec]\nk=12abc\n", 12},
    {"stops at a dot", "[sec]\nk=3.9\n", 3},
    {"no digits", "[sec]\nk=abc\n", 0},
    {"empty value", "[sec]\nk=\n", 777},
    {"missing key", "[sec]\nother=1\n", 777},
    {"missing section", "[other]\nk=1\n", 777},
    {"white space trimmed", "[sec]\n  k \t=  42  \r\n", 42},
    {"double quotes", "[sec]\nk=\"33\"\n", 33},
    {"single quotes", "[sec]\nk='12'\n", 12},
    {"no inline comments", "[sec]\nk=5 ; comment\n", 5},
    {"comment line", "[sec]\n;k=6\n", 777},
    {"case-insensitive names", "[SeC]\nK=9\n", 9},
    {"blanks inside brackets", "[ sec ]\nk=8\n", 8},
    {"first key wins", "[sec]\nk=1\nk=2\n", 1},
    {"first section wins", "[sec]\nx=1\n[sec]\nk=2\n", 777},
    {"UTF-8 BOM", "\xEF\xBB\xBF[sec]\nk=4\n", 4},
    {"CRLF lines", "[sec]\r\nk=3\r\n", 3},
    {"other section after", "[sec]\nk=1\n[next]\nk=2\n", 1},
};

TEST_F(compat_ini, integer_values_follow_the_windows_rules)
{
    for (const int_case &c : int_cases) {
        write_ini(c.ini);
        int got = (int)GetPrivateProfileIntW(L"sec", L"k", 777, L".\\segatools.ini");
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(compat_ini, utf16_file_with_bom_is_read)
{
    std::string text = "\xFF\xFE";
    for (char c : std::string("[sec]\r\nk=21\r\n")) {
        text += c;
        text += '\0';
    }
    write_ini(text);
    EXPECT_EQ(GetPrivateProfileIntW(L"sec", L"k", 0, L".\\segatools.ini"), 21u);
}

TEST_F(compat_ini, missing_file_or_bare_name_gives_the_default)
{
    EXPECT_EQ(GetPrivateProfileIntW(L"sec", L"k", 5, L".\\nothere.ini"), 5u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Windows looks up a bare name in its own folder, not the current one.
    write_ini("[sec]\nk=1\n");
    EXPECT_EQ(GetPrivateProfileIntW(L"sec", L"k", 5, L"segatools.ini"), 5u);
}

TEST_F(compat_ini, backslash_paths_reach_subfolders)
{
    write_file("DEVICE/my.ini", "[sec]\nk=2\n");
    EXPECT_EQ(GetPrivateProfileIntW(L"sec", L"k", 0, L".\\DEVICE\\my.ini"), 2u);
}

TEST_F(compat_ini, strings_are_trimmed_unquoted_and_cut_to_the_buffer)
{
    write_ini("[aime]\naimePath = \"D:\\cards\\aime.txt\" \nlong=abcdefgh\nempty=\n");
    wchar_t out[32];
    DWORD n = GetPrivateProfileStringW(L"AIME", L"aimepath", L"x", out, 32,
                                       L".\\segatools.ini");
    EXPECT_EQ(std::wstring(out), L"D:\\cards\\aime.txt");
    EXPECT_EQ(n, 17u);

    n = GetPrivateProfileStringW(L"aime", L"long", L"x", out, 4, L".\\segatools.ini");
    EXPECT_EQ(std::wstring(out), L"abc");
    EXPECT_EQ(n, 3u);

    n = GetPrivateProfileStringW(L"aime", L"missing", L"DEVICE\\aime.txt", out,
                                 16, L".\\segatools.ini");
    EXPECT_EQ(std::wstring(out), L"DEVICE\\aime.txt");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS); // the file was there

    n = GetPrivateProfileStringW(L"aime", L"empty", L"x", out, 16, L".\\segatools.ini");
    EXPECT_EQ(std::wstring(out), L"");
    EXPECT_EQ(n, 0u);
}

// A key line without '=' has no value at all (Wine 8 answers the default, and
// an empty value only for "key="), and, being the first of its name, hides a
// later value.
TEST_F(compat_ini, a_key_without_equals_sign_gives_the_default_string)
{
    write_ini("[aime]\naimePath\nfelicaPath\nfelicaPath=later.txt\n");
    wchar_t out[32];
    DWORD n = GetPrivateProfileStringW(L"aime", L"aimePath", L"DEVICE\\aime.txt", out, 32,
                                       L".\\segatools.ini");
    EXPECT_EQ(std::wstring(out), L"DEVICE\\aime.txt");
    EXPECT_EQ(n, 15u);
    GetPrivateProfileStringW(L"aime", L"felicaPath", L"DEVICE\\felica.txt", out, 32,
                             L".\\segatools.ini");
    EXPECT_EQ(std::wstring(out), L"DEVICE\\felica.txt");
    EXPECT_EQ(GetPrivateProfileIntW(L"aime", L"aimePath", 9, L".\\segatools.ini"), 9u);
}

} // namespace
