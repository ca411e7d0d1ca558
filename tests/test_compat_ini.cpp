// The ini stand-in answers as Windows (through Wine) does for segatools.ini.
#include "tests/support/test_support.h"

#include "compat/win32.h"
#include "tests/support/ini_cases.h"

namespace {

class compat_ini : public sandbox_test {};

TEST_F(compat_ini, integer_values_follow_the_windows_rules)
{
    for (const ini_int_case &c : ini_int_cases) {
        write_ini(c.ini);
        int got = (int)GetPrivateProfileIntW(L"sec", L"k", ini_int_default, L".\\segatools.ini");
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// As Notepad saves it with "Unicode"; a character beyond 16 bits (in a card
// file's path, say) is read as the one character of its surrogate pair.
TEST_F(compat_ini, utf16_file_with_bom_is_read)
{
    auto utf16 = [](const std::string &ascii) {
        std::string units;
        for (char c : ascii) {
            units += c;
            units += '\0';
        }
        return units;
    };
    write_ini("\xFF\xFE" + utf16("[sec]\r\nk=21\r\np=") + std::string("\x3D\xD8\x00\xDE", 4) +
              utf16(".txt\r\n"));
    EXPECT_EQ(GetPrivateProfileIntW(L"sec", L"k", 0, L".\\segatools.ini"), 21u);
    wchar_t out[16];
    GetPrivateProfileStringW(L"sec", L"p", L"", out, 16, L".\\segatools.ini");
    EXPECT_EQ(std::wstring(out), L"\U0001F600.txt");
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
