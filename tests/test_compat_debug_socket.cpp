// The stand-in's debugger output as another process of the session reads
// it: whole strings with the sender's process id, one reader per session,
// and senders that never wait, whether a reader listens or not.
#include "tests/support/test_support.h"

#include "compat/debug_socket_posix.h"
#include "compat/test_hooks.h"
#include "compat/win32.h"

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
    EXPECT_EQ(error, "another debug-output reader is running");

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

} // namespace
