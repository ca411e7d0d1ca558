/*
 * The controller module loads libimobiledevice only from its own folder,
 * its four DLLs from there too. A copy of the built module is loaded from a
 * folder of the sandbox, with the DLLs that each case lays beside it (links
 * under the DLLs' names, as the build lays them beside its programs).
 * Without the library, or a DLL that it needs, the one iOS line names what
 * is missing there; the iOS server stays off and an Android phone plays.
 * DLLs in the working folder are never taken.
 */
#include "tests/support/ios_dll_cases.h"
#include "tests/support/module_loader.h"
#include "tests/support/test_support.h"

#include "common/shm_layout.h"
#include "tools/phone/phone_link.h"

#include <filesystem>
#include <vector>

namespace {

struct library_case {
    const char *name;
    std::vector<ios_dll> missing;  // not beside the module; the others are
    bool another_dll_as_the_library; // libplist linked as libimobiledevice too
    bool in_the_working_folder;      // all five there too
    std::string line; // empty: the line naming `missing`; "FOLDER" stands for the module's folder
    size_t folder_length = 0; // of the module's folder with its last '/'; 0: modules/ of the sandbox
};

const char not_beside[] = " error 126, iOS devices are off; not beside the controller in FOLDER: ";

const library_case library_cases[] = {
    {"no_ios_dlls", every_ios_dll(), false, false, ""},
    {"only_libplist_missing", {ios_libplist}, false, false, ""},
    {"only_libcrypto_missing", {ios_libcrypto}, false, false, ""},
    {"only_the_library_missing", {ios_libimobiledevice}, false, false, ""},
    // A planted DLL of the library's name in the working folder is not loaded.
    {"all_five_only_in_the_working_folder", every_ios_dll(), false, true, ""},
    {"another_dll_as_the_library", {ios_libimobiledevice}, true, false,
     std::string("[iOS:ERROR] ") + ios_dll_names[ios_libimobiledevice] +
         " has no idevice_event_subscribe: error 127, iOS devices are off\n"},
    // The module's own path fits in MAX_PATH, the library's beside it does not.
    {"a_folder_too_long_for_the_library", {}, false, false,
     std::string("[iOS:ERROR] Cannot load ") + ios_dll_names[ios_libimobiledevice] +
         ": the path of the controller's folder is too long for Windows, iOS devices are off; "
         "move the game to a folder with a shorter path than FOLDER\n",
     MAX_PATH - sizeof("libimobiledevice-1.0.dll") + 1},
};

void PrintTo(const library_case &c, std::ostream *out)
{
    *out << c.name;
}

std::string built(const std::string &dll)
{
    return (std::filesystem::path(STRUMLIGHT_CHUNIIO_PATH).parent_path() / dll).string();
}

class ios_library_folder : public sandbox_test {
protected:
    // Lays out modules/ with the module and the given DLLs, loads it, and
    // returns what its start-up logged.
    std::string start_module(const std::vector<std::string> &beside, bool another_as_library,
                             bool in_working_folder, size_t folder_length = 0)
    {
        folder = dir + "/modules/";
        if (folder_length > folder.size())
            folder += std::string(folder_length - folder.size() - 1, 'd') + "/";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(STRUMLIGHT_CHUNIIO_PATH, folder + "chuniio_strumlight.so");
        for (const std::string &dll : beside)
            std::filesystem::create_symlink(built(dll), folder + dll);
        if (another_as_library)
            std::filesystem::create_symlink(built(ios_dll_names[ios_libplist]),
                                            folder + ios_dll_names[ios_libimobiledevice]);
        if (in_working_folder) {
            for (const char *dll : ios_dll_names)
                std::filesystem::create_symlink(built(dll), dir + "/" + dll);
        }
        port = free_loopback_port(SOCK_STREAM);
        write_ini("[strumlight]\ntcp=1\nport=" + std::to_string(port) + "\n");

        std::string error;
        void *module = open_module_privately((folder + "chuniio_strumlight.so").c_str(), &error);
        EXPECT_NE(module, nullptr) << error;
        if (module == nullptr)
            return "";
        auto jvs_init = (HRESULT(*)(void))module_export(module, "chuni_io_jvs_init");
        EXPECT_NE(jvs_init, nullptr);
        HRESULT result = E_FAIL;
        // Either way start-up logs one iOS line before it returns.
        std::string text = capture_stderr([&] { result = jvs_init(); }, "[iOS");
        EXPECT_EQ(result, S_OK) << text;
        return text;
    }

    std::string folder;
    uint16_t port = 0;
};

class ios_library_off : public ios_library_folder,
                        public ::testing::WithParamInterface<library_case> {};

TEST_P(ios_library_off, one_line_names_what_is_missing_and_an_android_phone_plays)
{
    const library_case &c = GetParam();
    std::string text = start_module(ios_dlls_but(c.missing), c.another_dll_as_the_library,
                                    c.in_the_working_folder, c.folder_length);
    std::string line = !c.line.empty() ? c.line
                                       : std::string("[iOS:ERROR] Cannot load ") +
                                             ios_dll_names[ios_libimobiledevice] + ":" +
                                             not_beside + ios_dll_list_text(c.missing) + "\n";
    size_t at = line.find("FOLDER");
    if (at != std::string::npos)
        line.replace(at, 6, folder);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find("Waiting for iDevices"), std::string::npos) << text;

    shared_buffer *block = open_session_block();
    ASSERT_NE(block, nullptr);
    phone_link phone;
    std::string error;
    ASSERT_TRUE(wait_for_condition(
        [&] { return phone_open(&phone, "127.0.0.1", port, true, &error); }, 5000))
        << error;
    phone_input input{};
    input.slider[31] = 0x7F;
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    EXPECT_TRUE(wait_for_condition([&] { return block->slider_pressure[31] == 0x7F; }, 3000));
    phone_close(&phone, false);
}

INSTANTIATE_TEST_SUITE_P(ios_library, ios_library_off, ::testing::ValuesIn(library_cases),
                         [](const ::testing::TestParamInfo<library_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(ios_library_folder, all_five_beside_the_module_load)
{
    std::string text = start_module(ios_dlls_but({}), false, false);
    EXPECT_NE(text.find("[iOS: INFO] Waiting for iDevices...\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[iOS:ERROR]"), std::string::npos) << text;
}

} // namespace
