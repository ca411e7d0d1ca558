// The file stand-ins answer as the Windows runtime and kernel32 do: text-mode
// writes end lines with CR LF, MoveFileExW replaces its target in one step,
// and GetFullPathNameW joins and resolves without looking at the disk.
#include "tests/support/test_support.h"

#include "compat/win32.h"

#include <filesystem>

namespace {

// Runs the file calls on relative names inside the sandbox's folder and checks the results through
// the test helpers, which use forward slashes where the calls get backslashes. Most checks are
// tables of cases walked by one loop, with state reset per row so that no row passes on what an
// earlier one left.
class compat_files : public sandbox_test {};

struct write_case {
    const char *name;
    const wchar_t *mode;
    const char *before; // null: no file
    const char *after;
};

// The append row shows that only new output is translated: the LF already in the file stays bare.
const write_case write_cases[] = {
    {"text write", L"w", "old\n", "a\r\nb\r\n"},
    {"binary write", L"wb", nullptr, "a\nb\n"},
    {"text append", L"a", "old\n", "old\na\r\nb\r\n"},
};

TEST_F(compat_files, text_mode_writes_end_lines_with_cr_lf)
{
    // Makes sure the folder exists for every row, as opening a file in a missing one fails.
    write_file("dir/placeholder", "");
    for (const write_case &c : write_cases) {
        std::remove("dir/out.txt");
        if (c.before != nullptr)
            write_file("dir/out.txt", c.before);
        FILE *file = _wfopen(L"dir\\out.txt", c.mode);
        ASSERT_NE(file, nullptr) << c.name;
        // Two output functions, as both must translate their line ends.
        fprintf(file, "a\n");
        fputs("b\n", file);
        // Closing flushes the buffered text, so the file is read back only afterwards.
        EXPECT_EQ(fclose(file), 0) << c.name;
        EXPECT_EQ(read_file("dir/out.txt"), c.after) << c.name;
    }
}

TEST_F(compat_files, opening_in_a_missing_folder_fails_with_enoent)
{
    // A successful call need not clear errno, so an old ENOENT could pass for this one.
    errno = 0;
    EXPECT_EQ(_wfopen(L"missing\\out.txt", L"w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(file_exists("missing"));
}

TEST_F(compat_files, move_replaces_an_existing_target)
{
    write_file("card.txt", "mine\n");
    write_file("card.txt.bak", "older\n");
    ASSERT_TRUE(MoveFileExW(L".\\card.txt", L".\\card.txt.bak", MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(file_exists("card.txt"));
    EXPECT_EQ(read_file("card.txt.bak"), "mine\n");
}

struct move_failure_case {
    const char *name;
    const wchar_t *from;
    DWORD flags;
    DWORD error;
};

// The second row's source exists, which leaves the flags as the only cause of failure.
const move_failure_case move_failure_cases[] = {
    {"missing source", L"absent.txt", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND},
    {"an unused flag", L"present.txt", 0, ERROR_INVALID_PARAMETER},
};

TEST_F(compat_files, a_failed_move_reports_its_error_and_changes_nothing)
{
    write_file("present.txt", "x");
    for (const move_failure_case &c : move_failure_cases) {
        // Keeps the previous row's error from standing in for this one.
        SetLastError(0);
        EXPECT_FALSE(MoveFileExW(c.from, L"target.txt", c.flags)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_FALSE(file_exists("target.txt")) << c.name;
    }
    EXPECT_TRUE(file_exists("present.txt"));
}

struct full_path_case {
    const wchar_t *name;
    const char *full; // after the sandbox's folder; "/..." from the root
    const char *file_part; // null: none
};

// In the third row ".." cancels "a" and "." drops out, leaving b.txt, though no folder "a" exists.
// A trailing backslash is kept and means no file part.
const full_path_case full_path_cases[] = {
    {L"DEVICE\\aime.txt", "/DEVICE/aime.txt", "aime.txt"},
    {L".\\segatools.ini", "/segatools.ini", "segatools.ini"},
    {L"a\\..\\.\\b.txt", "/b.txt", "b.txt"},
    {L"never\\made\\", "/never/made/", nullptr},
    {L"aime.txt ; my card", "/aime.txt ; my card", "aime.txt ; my card"},
    {L"\\tmp\\x\\..\\y.txt", "//tmp/y.txt", "y.txt"},
};

TEST_F(compat_files, full_path_names_join_and_resolve_the_name)
{
    std::string cwd = std::filesystem::current_path().string();
    for (const full_path_case &c : full_path_cases) {
        // "//tmp/y.txt" has a second slash, so it loses the first and stands as "/tmp/y.txt";
        // "/b.txt" is put after the current folder.
        std::string expected = c.full[1] == '/' ? std::string(c.full + 1) : cwd + c.full;
        wchar_t out[512];
        // Starts non-null, so a null afterwards must have been stored by the call.
        wchar_t *file_part = out;
        DWORD length = GetFullPathNameW(c.name, 512, out, &file_part);
        std::wstring wide(expected.begin(), expected.end());
        EXPECT_EQ(std::wstring(out), wide) << expected;
        // On success the length leaves out the terminator, unlike the size returned for a short
        // buffer.
        EXPECT_EQ(length, wide.size()) << expected;
        if (c.file_part == nullptr) {
            EXPECT_EQ(file_part, nullptr);
        } else {
            ASSERT_NE(file_part, nullptr);
            EXPECT_EQ(std::wstring(file_part), std::wstring(c.file_part, c.file_part + strlen(c.file_part)));
        }
    }
    // Too small: the size needed, terminator included, and nothing written.
    wchar_t small[4] = L"old";
    DWORD needed = GetFullPathNameW(L"x.txt", 4, small, nullptr);
    // With a current folder of 10 characters this is 10 + 6 + 1 = 17, well over the 4 on offer.
    EXPECT_EQ(needed, cwd.size() + strlen("/x.txt") + 1);
    EXPECT_EQ(std::wstring(small), L"old");
}

} // namespace
