/*
 * The sandbox: a fresh temporary folder as the working directory and a
 * STRUMLIGHT_SESSION of the process's own; the mapping object of that session
 * is removed afterwards, since the modules never unlink it.
 */
#include "tests/support/test_support.h"

#include "common/debug.h"
#include "common/shm_layout.h"
#include "common/status_layout.h"
#include "compat/win32.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Never destroyed: the modules' threads run until the process ends and may
// still log while its static objects are being destroyed.
static std::mutex &captured_lock = *new std::mutex;
static std::vector<std::string> &captured = *new std::vector<std::string>;

static void capture_debug_output(const char *text)
{
    std::lock_guard<std::mutex> guard(captured_lock);
    captured.push_back(text);
}

// The module's lines leave through its logging thread; a test looks at them
// once what its calls queued has gone out. Long enough for a thread that is
// slow under the sanitizers, short enough not to hide one that hangs.
enum { queued_lines_wait_ms = 5000 };

std::vector<std::string> debug_output_now(void)
{
    std::lock_guard<std::mutex> guard(captured_lock);
    return captured;
}

std::vector<std::string> debug_output(void)
{
    debug_output_wait_sent(queued_lines_wait_ms);
    return debug_output_now();
}

void clear_debug_output(void)
{
    debug_output_wait_sent(queued_lines_wait_ms);
    std::lock_guard<std::mutex> guard(captured_lock);
    captured.clear();
}

std::string debug_text(void)
{
    std::string text;
    for (const std::string &piece : debug_output())
        text += piece;
    return text;
}

int count_debug_text(const std::string &needle)
{
    std::string text = debug_text();
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool wait_for_debug_text(const std::string &needle, int timeout_ms)
{
    double deadline = monotonic_ms() + timeout_ms;
    while (debug_text().find(needle) == std::string::npos) {
        if (monotonic_ms() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

static void remove_session_mapping(void)
{
    for (const char *mapping : {SHARED_BUFFER_NAME, STATUS_BLOCK_NAME}) {
        char name[256];
        compat_mapping_object_name(mapping, name, sizeof(name));
        shm_unlink(name);
    }
}

void sandbox_test::SetUp()
{
    std::string session = "test-" + std::to_string(getpid());
    setenv("STRUMLIGHT_SESSION", session.c_str(), 1);
    remove_session_mapping();

    // A death test of the threadsafe style runs the test again in a new
    // process that dies before its TearDown: its sandbox goes inside the
    // test's own, which the test's TearDown removes.
    const char *outer = getenv("STRUMLIGHT_SANDBOX");
    std::string pattern = std::string(outer ? outer : "/tmp") + "/strumlight-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    setenv("STRUMLIGHT_SANDBOX", dir.c_str(), 1);
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);

    clear_debug_output();
    compat_set_debug_output_hook(capture_debug_output);
}

void sandbox_test::TearDown()
{
    unsetenv("STRUMLIGHT_SANDBOX");
    compat_set_debug_output_hook(nullptr);
    std::filesystem::current_path(old_cwd);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    remove_session_mapping();
}

void sandbox_test::write_file(const std::string &relative_path,
                              const std::string &text)
{
    std::filesystem::path path = std::filesystem::path(dir) / relative_path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string sandbox_test::read_file(const std::string &relative_path) const
{
    std::ifstream in(std::filesystem::path(dir) / relative_path,
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool sandbox_test::file_exists(const std::string &relative_path) const
{
    return std::filesystem::exists(std::filesystem::path(dir) / relative_path);
}

std::string controller_ini(const std::string &io3_lines)
{
    return "[io3]\n" + io3_lines + "[strumlight]\ntcp=1\nport=" +
           std::to_string(free_loopback_port(SOCK_STREAM)) + "\n";
}

shared_buffer *open_session_block(void)
{
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                        0, sizeof(shared_buffer), SHARED_BUFFER_NAME);
    if (mapping == NULL)
        return nullptr;
    return (shared_buffer *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                          sizeof(shared_buffer));
}

bool input_is_clear(const shared_buffer &block)
{
    static const shared_buffer zero{};
    return memcmp(block.air_beams, zero.air_beams, sizeof(zero.air_beams)) == 0 &&
           memcmp(block.slider_pressure, zero.slider_pressure,
                  sizeof(zero.slider_pressure)) == 0 &&
           block.test_button == 0 && block.service_button == 0;
}

bool wait_for_condition(const std::function<bool()> &condition, int timeout_ms)
{
    double deadline = monotonic_ms() + timeout_ms;
    while (!condition()) {
        if (monotonic_ms() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
