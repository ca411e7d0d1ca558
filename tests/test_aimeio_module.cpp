// The built aimeio_strumlight.so, loaded privately by path and driven only
// through exports found by name, as the host framework drives the DLL: the
// card API, the exported view of the shared buffer, and the exported debug
// output, which must be the module's own and not the C library's
// dprintf(int, ...).
#include "tests/support/module_loader.h"
#include "tests/support/test_support.h"

#include "aimeio/src/export_list.h"
#include "common/module_exports.h"
#include "common/shm_layout.h"
#include "strumlight_version.h"

#include <dlfcn.h>

namespace {

struct card_reader_exports {
    aime_io_exports(export_pointer)
    aime_io_data_exports(export_data_pointer)
    void (*set_async_key_state)(int vk, SHORT state);
};

class card_reader_module_test : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        // The module must not borrow the test program's stand-in or debug
        // output, or the traps this test is for stay hidden.
        for (const char *name : {"OutputDebugStringA", "GetAsyncKeyState",
                                 "CreateFileMappingA", "_wfopen", "MoveFileExW",
                                 "compat_set_async_key_state"})
            ASSERT_FALSE(program_offers_symbol(name)) << name;

        std::string error;
        module = open_module_privately(STRUMLIGHT_AIMEIO_PATH, &error);
        ASSERT_NE(module, nullptr) << error;
        ASSERT_TRUE(resolve_all());
    }

    bool resolve_all()
    {
        const module_export_slot names[] = {
            aime_io_exports(export_slot)
            aime_io_data_exports(export_slot)
            {"compat_set_async_key_state", (void **)&api.set_async_key_state},
        };
        return find_module_exports(module, names);
    }

    // The shared object that holds `address`.
    static std::string home_of(const void *address)
    {
        Dl_info info{};
        if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
            return "(unknown)";
        return info.dli_fname;
    }

    void *module = nullptr;
    card_reader_exports api{};
};

TEST_F(card_reader_module_test, host_calls_every_export_by_name)
{
    EXPECT_EQ(api.aime_io_get_api_version(), 0x0100);
    EXPECT_EQ(*api.aime_io_file_mapping, nullptr) << "nothing is mapped at load";
    ASSERT_EQ(api.aime_io_init(), S_OK);
    ASSERT_NE(*api.aime_io_file_mapping, nullptr);

    // The exported view is the session's block.
    shared_buffer *block = open_session_block();
    ASSERT_NE(block, nullptr);
    block->remote_card_present = 1;
    block->remote_card_type = 1;
    const uint8_t id[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    memcpy(block->remote_card_id, id, sizeof(id));
    EXPECT_EQ((*api.aime_io_file_mapping)->remote_card_type, 1);

    ASSERT_EQ(api.aime_io_nfc_poll(0), S_OK);
    uint64_t idm = 0;
    EXPECT_EQ(api.aime_io_nfc_get_felica_id(0, &idm), S_OK);
    EXPECT_EQ(idm, 0x0102030405060708ull);
    uint8_t luid[10];
    EXPECT_EQ(api.aime_io_nfc_get_aime_id(0, luid, sizeof(luid)), S_FALSE);

    // A second mapping call leaves the block alone.
    api.aime_io_init_shared_memory();
    EXPECT_EQ(block->remote_card_present, 1);

    // No phone card: the held scan key reads the AiMe ID file.
    block->remote_card_present = 0;
    write_file("DEVICE/aime.txt", "0123456789abcdef0123\n");
    api.set_async_key_state(13, (SHORT)0x8000);
    ASSERT_EQ(api.aime_io_nfc_poll(0), S_OK);
    ASSERT_EQ(api.aime_io_nfc_get_aime_id(0, luid, sizeof(luid)), S_OK);
    const uint8_t file_id[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    EXPECT_EQ(memcmp(luid, file_id, sizeof(luid)), 0);
    EXPECT_EQ(api.aime_io_nfc_get_felica_id(0, &idm), S_FALSE);
    api.aime_io_led_set_color(0, 1, 2, 3);
}

void call_dprintfv(void (*dprintfv)(const char *, va_list), const char *format, ...)
{
    va_list args;
    va_start(args, format);
    dprintfv(format, args);
    va_end(args);
}

void call_dwprintfv(void (*dwprintfv)(const wchar_t *, va_list), const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    dwprintfv(format, args);
    va_end(args);
}

TEST_F(card_reader_module_test, exported_debug_output_is_the_modules_own)
{
    for (const void *address : {(const void *)api.dprintf, (const void *)api.dprintfv,
                                (const void *)api.dwprintf, (const void *)api.dwprintfv})
        EXPECT_EQ(home_of(address), std::string(STRUMLIGHT_AIMEIO_PATH));

    // Were any of these the C library's dprintf(int, ...), the text would go
    // to a file descriptor made from the format's address, or crash.
    std::string text = capture_stderr([&] {
        api.dprintf("card reader dprintf %d ", 1);
        api.dprintf("then %s\n", "newline");
        call_dprintfv(api.dprintfv, "card reader dprintfv %d\n", 2);
        api.dwprintf(L"card reader dwprintf %d\n", 3);
        call_dwprintfv(api.dwprintfv, L"card reader dwprintfv %ls\n", L"four");
    }, "four\n");
    EXPECT_EQ(text, "card reader dprintf 1 then newline\n"
                    "card reader dprintfv 2\n"
                    "card reader dwprintf 3\n"
                    "card reader dwprintfv four\n");
}

TEST_F(card_reader_module_test, module_messages_reach_its_own_debug_output)
{
    std::string text = capture_stderr([&] {
        api.aime_io_init();
        api.set_async_key_state(13, (SHORT)0x8000);
        api.aime_io_nfc_poll(0); // no folder DEVICE: the new ID cannot be written
    }, "fopen failed: 2\n");
    EXPECT_NE(text.find("AimeIO DLL: aimeio_strumlight " STRUMLIGHT_VERSION_TEXT "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("NFC: felicaPath GetLastError "), std::string::npos) << text;
    EXPECT_NE(text.find("AimeIO DLL: DEVICE\\aime.txt: fopen failed: 2\n"), std::string::npos)
        << text;
}

} // namespace
