// The stand-in's debugger output as another process of the session reads
// it: whole strings with the sender's process id, one reader per session,
// which a second one names, senders that never wait, whether a reader
// listens or not, and a folder for the socket that another user cannot
// take from readers and senders.
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "compat/debug_socket_posix.h"
#include "compat/test_hooks.h"
#include "compat/win32.h"

#include <filesystem>
#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class compat_debug_socket : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        compat_set_debug_output_hook(nullptr); // the real output, not the capture
    }

    void TearDown() override
    {
        compat_debug_reader_close(&reader);
        sandbox_test::TearDown();
    }

    // The next string, or "(none)" after a second.
    std::string next(uint32_t *process_id)
    {
        timeval wait = {1, 0};
        setsockopt(reader.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        std::string text;
        return compat_debug_reader_next(&reader, process_id, &text) ? text : "(none)";
    }

    compat_debug_reader reader;
};

TEST_F(compat_debug_socket, the_reader_gets_each_string_whole_with_its_sender)
{
    std::string error;
    ASSERT_TRUE(compat_debug_reader_open(&reader, &error)) << error;
    std::string long_line(16000, 'x');
    long_line += "\n";
    OutputDebugStringA("first piece ");
    OutputDebugStringW(L"wide \u00e9\n");
    OutputDebugStringA(long_line.c_str());
    pid_t child = fork();
    if (child == 0) {
        OutputDebugStringA("from the child\n");
        _exit(0);
    }
    waitpid(child, nullptr, 0);

    uint32_t process_id = 0;
    EXPECT_EQ(next(&process_id), "first piece ");
    EXPECT_EQ(process_id, (uint32_t)getpid());
    EXPECT_EQ(next(&process_id), "wide \xc3\xa9\n");
    EXPECT_EQ(next(&process_id), long_line);
    EXPECT_EQ(next(&process_id), "from the child\n");
    EXPECT_EQ(process_id, (uint32_t)child);
}

TEST_F(compat_debug_socket, the_socket_sits_in_a_folder_of_the_users_alone)
{
    std::string path = compat_debug_socket_path();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find(getenv("STRUMLIGHT_SESSION")), std::string::npos) << path;
    struct stat st;
    ASSERT_EQ(lstat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(compat_debug_socket, one_reader_per_session_and_a_dead_ones_socket_is_replaced)
{
    std::string error;
    ASSERT_TRUE(compat_debug_reader_open(&reader, &error)) << error;
    compat_debug_reader second;
    EXPECT_FALSE(compat_debug_reader_open(&second, &error));
    EXPECT_EQ(error, "another debug-output reader is running: test_compat_debug_socket (pid " +
                         std::to_string(getpid()) + ") holds the debug output");

    // A reader that died leaves its socket file behind.
    close(reader.fd);
    reader.fd = -1;
    ASSERT_TRUE(compat_debug_reader_open(&reader, &error)) << error;
    OutputDebugStringA("after the restart\n");
    uint32_t process_id;
    EXPECT_EQ(next(&process_id), "after the restart\n");
}

TEST_F(compat_debug_socket, senders_never_wait)
{
    // No reader at all, then a reader that reads nothing: the output goes
    // on, and what does not fit the reader's queue is dropped. A sender
    // that waited would hang here.
    for (int i = 0; i < 2000; ++i)
        OutputDebugStringA("nobody listens\n");
    std::string error;
    ASSERT_TRUE(compat_debug_reader_open(&reader, &error)) << error;
    for (int i = 0; i < 2000; ++i)
        OutputDebugStringA("nobody reads\n");
    uint32_t process_id;
    EXPECT_EQ(next(&process_id), "nobody reads\n");
}

// A process that sends one string from a process of its own, as a module
// in the game does.
void send_from_a_child(const char *text)
{
    pid_t child = fork();
    if (child == 0) {
        OutputDebugStringA(text);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
}

// Where the socket goes, with the environment a test sets: $XDG_RUNTIME_DIR,
// $TMPDIR and $HOME in the sandbox, and folders there that another user
// took first.
class compat_debug_socket_folder : public compat_debug_socket {
protected:
    void SetUp() override
    {
        compat_debug_socket::SetUp();
        for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR", "HOME"}) {
            const char *value = getenv(name);
            saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        for (const char *folder : {"run", "tmp", "home"})
            ASSERT_EQ(mkdir((dir + "/" + folder).c_str(), 0700), 0);
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        setenv("HOME", (dir + "/home").c_str(), 1);
    }

    void TearDown() override
    {
        compat_debug_reader_close(&reader);
        for (const auto &[name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        compat_debug_socket::TearDown();
    }

    // The shared temporary folder's folder of this user, as another user
    // makes it first (open to all, or, as root can, of another user).
    void take_the_temporary_folder(bool of_another_user)
    {
        std::string taken = dir + "/tmp/strumlight-" + std::to_string(getuid());
        ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
        if (of_another_user) {
            ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
        } else {
            ASSERT_EQ(chmod(taken.c_str(), 0777), 0);
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

struct folder_case {
    const char *name;
    const char *runtime_dir; // $XDG_RUNTIME_DIR: "@" the sandbox's run, null unset
    mode_t runtime_mode;
    bool runtime_of_another_user;
    int temporary_taken; // 0 free, 1 open to all, 2 of another user
    const char *expected; // the socket's folder, below the sandbox
};

const folder_case folder_cases[] = {
    {"the_users_runtime_folder", "@", 0700, false, 0, "run/strumlight"},
    {"the_runtime_folder_first", "@", 0700, false, 1, "run/strumlight"},
    {"no_runtime_folder", nullptr, 0700, false, 0, "tmp/strumlight-@"},
    {"a_relative_runtime_folder", "run", 0700, false, 0, "tmp/strumlight-@"},
    {"a_runtime_folder_open_to_others", "@", 0755, false, 0, "tmp/strumlight-@"},
    {"a_runtime_folder_of_another_user", "@", 0700, true, 0, "tmp/strumlight-@"},
    {"a_temporary_folder_open_to_all", nullptr, 0700, false, 1, "home/.cache/strumlight"},
    {"a_temporary_folder_of_another_user", nullptr, 0700, false, 2, "home/.cache/strumlight"},
    {"no_runtime_folder_and_a_taken_temporary_one", "run", 0755, false, 1,
     "home/.cache/strumlight"},
};

void PrintTo(const folder_case &c, std::ostream *out)
{
    *out << c.name;
}

class compat_debug_socket_folders : public compat_debug_socket_folder,
                                    public ::testing::WithParamInterface<folder_case> {};

TEST_P(compat_debug_socket_folders, readers_and_senders_meet_in_a_folder_of_the_users_alone)
{
    const folder_case &c = GetParam();
    if ((c.runtime_of_another_user || c.temporary_taken == 2) && getuid() != 0)
        GTEST_SKIP() << "only root can make a folder of another user";
    std::string runtime = dir + "/run";
    ASSERT_EQ(chmod(runtime.c_str(), c.runtime_mode), 0);
    if (c.runtime_of_another_user) {
        ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
    }
    if (c.runtime_dir)
        setenv("XDG_RUNTIME_DIR", strcmp(c.runtime_dir, "@") == 0 ? runtime.c_str() : c.runtime_dir,
               1);
    if (c.temporary_taken) {
        ASSERT_NO_FATAL_FAILURE(take_the_temporary_folder(c.temporary_taken == 2));
    }
    std::string expected = dir + "/" + c.expected;
    if (expected.back() == '@')
        expected.replace(expected.size() - 1, 1, std::to_string(getuid()));

    std::string error;
    ASSERT_TRUE(compat_debug_reader_open(&reader, &error)) << error;
    EXPECT_EQ(reader.path.substr(0, reader.path.rfind('/')), expected);
    struct stat st;
    ASSERT_EQ(lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    send_from_a_child("from the game\n");
    uint32_t process_id;
    EXPECT_EQ(next(&process_id), "from the game\n");
    // A second reader looks in the same folder, and meets the first there.
    compat_debug_reader second;
    EXPECT_FALSE(compat_debug_reader_open(&second, &error));
    EXPECT_NE(error.find("(pid " + std::to_string(getpid()) + ") holds"), std::string::npos)
        << error;
}

INSTANTIATE_TEST_SUITE_P(folders, compat_debug_socket_folders, ::testing::ValuesIn(folder_cases),
                         [](const ::testing::TestParamInfo<folder_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(compat_debug_socket_folder, with_no_folder_of_the_users_alone_the_reader_says_so)
{
    ASSERT_NO_FATAL_FAILURE(take_the_temporary_folder(false));
    // A .cache that others may write: they could move a folder in it away.
    ASSERT_EQ(mkdir((dir + "/home/.cache").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/home/.cache").c_str(), 0777), 0);
    std::string error;
    EXPECT_FALSE(compat_debug_reader_open(&reader, &error));
    EXPECT_EQ(error, "no private folder for the debug-output socket (not the user's alone: " +
                         dir + "/tmp/strumlight-" + std::to_string(getuid()) + ", " + dir +
                         "/home/.cache/strumlight)")
        << error;
    EXPECT_EQ(compat_debug_socket_path(), "");
    OutputDebugStringA("nobody can listen\n"); // and a sender goes on
}

// A second reader names the one that holds the socket when it is one of
// strumlight's, and says when it is not.
class compat_debug_socket_holder : public compat_debug_socket_folder {
protected:
    void TearDown() override
    {
        child_stop(&monitor);
        if (foreign >= 0)
            close(foreign);
        compat_debug_socket_folder::TearDown();
    }

    // A program that binds the socket as no reader of ours does.
    void bind_as_another_program(void)
    {
        std::string path = compat_debug_socket_path();
        ASSERT_FALSE(path.empty());
        foreign = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, path.c_str());
        unlink(path.c_str());
        ASSERT_EQ(bind(foreign, (const sockaddr *)&address, sizeof(address)), 0) << path;
    }

    std::string second_reader_says(void)
    {
        std::string error;
        compat_debug_reader second;
        EXPECT_FALSE(compat_debug_reader_open(&second, &error));
        return error;
    }

    child_program monitor;
    int foreign = -1;
};

TEST_F(compat_debug_socket_holder, strumlight_monitor_is_named_with_its_process_id)
{
    // In the fallback folder, which the monitor finds as this reader does.
    ASSERT_NO_FATAL_FAILURE(take_the_temporary_folder(false));
    std::string error;
    ASSERT_TRUE(child_start(&monitor, STRUMLIGHT_MONITOR_PATH,
                            {"--port", "0", "--no-terminal", "--no-browser"}, true, &error))
        << error;
    ASSERT_NE(child_line_within(&monitor, "page at http://", 30000), "") << monitor.seen;
    EXPECT_EQ(second_reader_says(), "another debug-output reader is running: strumlight-monitor "
                                    "(pid " + std::to_string(monitor.pid) +
                                        ") holds the debug output");
}

TEST_F(compat_debug_socket_holder, a_program_not_of_strumlight_is_another_program)
{
    ASSERT_NO_FATAL_FAILURE(bind_as_another_program());
    const std::string said = "another debug-output reader is running: another program (not "
                             "one of strumlight's) holds the debug output";
    EXPECT_EQ(second_reader_says(), said);

    // A reader of ours that died left the file that named it; the program
    // that took the socket since is still another one.
    close(foreign);
    foreign = -1;
    pid_t child = fork();
    if (child == 0) {
        std::string ignored;
        _exit(compat_debug_reader_open(&reader, &ignored) ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    ASSERT_NO_FATAL_FAILURE(bind_as_another_program());
    EXPECT_EQ(second_reader_says(), said);
}

// Every thread of a process gets its own copy of each thread-local
// variable, zeroed at its start: a phone's two threads in the game's process
// must not each pay for the reader's buffer. This program links the stand-in
// as the host and the module do; the libraries (a sanitizer's runtime among
// them) are not counted.
TEST(compat_thread_locals, stay_small_in_a_program_that_links_the_stand_in)
{
    size_t bytes = 0;
    dl_iterate_phdr([](dl_phdr_info *info, size_t, void *total) {
        if (info->dlpi_name[0] != '\0')
            return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            if (info->dlpi_phdr[i].p_type == PT_TLS)
                *(size_t *)total += info->dlpi_phdr[i].p_memsz;
        }
        return 0;
    }, &bytes);
    EXPECT_LT(bytes, 4096u);
}

} // namespace
