/*
 * The controller module loads libimobiledevice only from its own folder,
 * its four DLLs from there too. A copy of the built module is loaded from a
 * folder of the sandbox, with the DLLs that each case lays beside it (links
 * under the DLLs' names, as the build lays them beside its programs).
 * Without the library, or a DLL that it needs, the one iOS line names what
 * is missing there; the iOS server stays off and an Android phone plays.
 * DLLs in the working folder are never taken.
 */
#include "tests/support/module_loader.h"
#include "tests/support/test_support.h"

#include "common/shm_layout.h"
#include "tools/phone/phone_link.h"

#include <filesystem>
#include <vector>

namespace {

const char *const all_five[] = {"libimobiledevice-1.0.dll", "libusbmuxd-2.0.dll",
                                "libplist-2.0.dll", "libssl-3.dll", "libcrypto-3.dll"};

struct library_case {
    const char *name;
    std::vector<std::string> beside; // DLLs laid beside the module
    const char *under_the_library_name; // a DLL linked as the library; null: none
    bool in_the_working_folder;         // all five there too
    const char *line; // "FOLDER" stands for the module's folder
};

const char not_beside[] =
    "[iOS:ERROR] Cannot load libimobiledevice-1.0.dll: error 126, iOS devices are off; "
    "not beside the controller in FOLDER: ";

const library_case library_cases[] = {
    {"no_ios_dlls", {}, nullptr, false,
     "libimobiledevice-1.0.dll, libusbmuxd-2.0.dll, libplist-2.0.dll, libssl-3.dll, "
     "libcrypto-3.dll\n"},
    {"only_libplist_missing",
     {"libimobiledevice-1.0.dll", "libusbmuxd-2.0.dll", "libssl-3.dll", "libcrypto-3.dll"},
     nullptr, false, "libplist-2.0.dll\n"},
    {"only_libcrypto_missing",
     {"libimobiledevice-1.0.dll", "libusbmuxd-2.0.dll", "libplist-2.0.dll", "libssl-3.dll"},
     nullptr, false, "libcrypto-3.dll\n"},
    {"only_the_library_missing",
     {"libusbmuxd-2.0.dll", "libplist-2.0.dll", "libssl-3.dll", "libcrypto-3.dll"}, nullptr,
     false, "libimobiledevice-1.0.dll\n"},
    // A planted DLL of the library's name in the working folder is not loaded.
    {"all_five_only_in_the_working_folder", {}, nullptr, true,
     "libimobiledevice-1.0.dll, libusbmuxd-2.0.dll, libplist-2.0.dll, libssl-3.dll, "
     "libcrypto-3.dll\n"},
    {"another_dll_as_the_library",
     {"libusbmuxd-2.0.dll", "libplist-2.0.dll", "libssl-3.dll", "libcrypto-3.dll"},
     "libplist-2.0.dll", false,
     "[iOS:ERROR] libimobiledevice-1.0.dll has no idevice_event_subscribe: error 127, "
     "iOS devices are off\n"},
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
    std::string start_module(const std::vector<std::string> &beside, const char *as_library,
                             bool in_working_folder)
    {
        folder = dir + "/modules/";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(STRUMLIGHT_CHUNIIO_PATH, folder + "chuniio_strumlight.so");
        for (const std::string &dll : beside)
            std::filesystem::create_symlink(built(dll), folder + dll);
        if (as_library != nullptr)
            std::filesystem::create_symlink(built(as_library), folder + all_five[0]);
        if (in_working_folder) {
            for (const char *dll : all_five)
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
    std::string text = start_module(c.beside, c.under_the_library_name, c.in_the_working_folder);
    std::string line = c.line[0] == '[' ? c.line : not_beside + std::string(c.line);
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
    std::string text = start_module({std::begin(all_five), std::end(all_five)}, nullptr, false);
    EXPECT_NE(text.find("[iOS: INFO] Waiting for iDevices...\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[iOS:ERROR]"), std::string::npos) << text;
}

} // namespace
