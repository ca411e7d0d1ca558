/*
 * The stand-in's library calls: a DLL name loads the shared object that
 * plays it, from a folder or by the loader's search; failures carry
 * Windows' codes; a module found from an address names its file.
 */
#include "tests/support/test_support.h"

#include <unistd.h>

namespace {

// A function of this program, for its address.
void a_function_of_this_test(void) {}

TEST(compat_library, the_dll_name_loads_debians_library_and_finds_its_calls)
{
    HMODULE library = LoadLibraryExA("libimobiledevice-1.0.dll", NULL, 0);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(GetProcAddress(library, "idevice_connection_receive_timeout"), nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(library, "idevice_no_such_call"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST(compat_library, a_folder_without_the_library_is_not_found)
{
    const char *names[] = {"/nonexistent/libimobiledevice-1.0.dll",
                           "C:\\nonexistent\\libimobiledevice-1.0.dll", "no-such-library.dll"};
    for (const char *name : names) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExA(name, NULL, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
    }
}

TEST(compat_library, an_address_in_the_program_names_the_program)
{
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
    ASSERT_GT(length, 4);
    program[length] = '\0';

    HMODULE self = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   (LPCSTR)&a_function_of_this_test, &self));
    char path[4096];
    EXPECT_EQ(GetModuleFileNameA(self, path, sizeof(path)), (DWORD)length);
    EXPECT_STREQ(path, program);

    // Cut as Windows cuts: size - 1 characters, terminated, size returned.
    char small[5];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(self, small, sizeof(small)), (DWORD)sizeof(small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), std::string(program, 4));
}

TEST(compat_library, an_address_outside_every_module_finds_none)
{
    int on_the_stack = 0;
    HMODULE module = nullptr;
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                    (LPCSTR)&on_the_stack, &module));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

} // namespace
