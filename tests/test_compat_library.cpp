/*
 * The stand-in's library calls: a bare DLL name loads the shared object
 * that plays it by the loader's search, a full path that file alone, with
 * its imports beside it; failures carry Windows' codes; a module found from
 * an address names its file.
 */
#include "tests/support/test_support.h"

#include <dlfcn.h>
#include <filesystem>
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

// As the controller loads: a full path, the file there, and the DLLs that
// its Windows build imports beside it (the build lays links under the DLLs'
// names beside this test).
TEST(compat_library, from_a_folder_only_that_file_with_its_imports_beside_it)
{
    std::string here = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
    const DWORD flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    HMODULE library = LoadLibraryExA((here + "libimobiledevice-1.0.dll").c_str(), NULL, flags);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(GetProcAddress(library, "idevice_connection_receive_timeout"), nullptr);

    char folder[] = "/tmp/strumlight-compat-library-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string lonely = std::string(folder) + "/libimobiledevice-1.0.dll";
    std::filesystem::create_symlink(here + "libimobiledevice-1.0.dll", lonely);
    struct load_case {
        std::string name;
        DWORD flags;
        DWORD error;
    };
    const load_case cases[] = {
        {lonely, flags, ERROR_MOD_NOT_FOUND}, // its four DLLs are not beside it
        {std::string(folder) + "/no-such.dll", flags, ERROR_MOD_NOT_FOUND},
        {"libimobiledevice-1.0.dll", flags, ERROR_INVALID_PARAMETER}, // not a full path
        {"tests\\libimobiledevice-1.0.dll", flags, ERROR_INVALID_PARAMETER},
        {here + "libimobiledevice-1.0.dll", 0x8 /* altered search path */,
         ERROR_INVALID_PARAMETER},
        {"no-such-library.dll", 0, ERROR_MOD_NOT_FOUND},
    };
    for (const load_case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExA(c.name.c_str(), NULL, c.flags), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    std::filesystem::remove_all(folder);
}

TEST(compat_library, file_attributes_tell_whether_a_file_is_there)
{
    EXPECT_EQ(GetFileAttributesA("/proc/self/exe"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA("/tmp"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(L"\\tmp"), FILE_ATTRIBUTE_DIRECTORY);
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesA("/nonexistent/x.dll"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(L"\\nonexistent\\DEVICE"), INVALID_FILE_ATTRIBUTES);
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

TEST(compat_library, a_module_opened_by_a_relative_path_names_its_full_path)
{
    // As a host loads a module named by segatools.ini: ".\chuniio_strumlight.dll".
    std::filesystem::path module = std::filesystem::canonical(STRUMLIGHT_CHUNIIO_PATH);
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(module.parent_path());
    void *library = dlopen(("./" + module.filename().string()).c_str(), RTLD_NOW);
    std::filesystem::current_path(before);
    ASSERT_NE(library, nullptr) << dlerror();
    char path[4096];
    EXPECT_EQ(GetModuleFileNameA((HMODULE)library, path, sizeof(path)),
              (DWORD)module.string().size());
    EXPECT_EQ(std::string(path), module.string());
    dlclose(library);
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
