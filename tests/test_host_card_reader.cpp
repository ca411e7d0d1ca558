// strumlight-host with --aimeio: the built card reader module runs in the
// host's process, and the host prints each card it reports, in the session's
// block as another process writes it.
#include "tests/support/test_support.h"

#include "common/shm_layout.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class host_card_reader : public sandbox_test {
protected:
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (host != nullptr)
            fclose(host);
        sandbox_test::TearDown();
    }

    // Runs strumlight-host with `args`, its standard output into `host`
    // (and its standard error too, with `with_errors`).
    void start_host(std::vector<std::string> args, bool with_errors = false)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (with_errors)
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        args.insert(args.begin(), STRUMLIGHT_HOST_PATH);
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int err = posix_spawn(&pid, STRUMLIGHT_HOST_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        ASSERT_EQ(err, 0) << strerror(err);
        host = fdopen(fds[0], "r");
        ASSERT_NE(host, nullptr);
    }

    void start_card_reader()
    {
        start_host({"--aimeio", STRUMLIGHT_AIMEIO_PATH, "--duration", "60",
                    "--card-poll-ms", "20"});
    }

    // The host's next line that holds `text`; empty when the host ended first.
    std::string next_line_with(const std::string &text)
    {
        char line[256];
        while (fgets(line, sizeof(line), host) != nullptr) {
            output += line;
            if (std::string(line).find(text) != std::string::npos)
                return line;
        }
        return "";
    }

    shared_buffer *open_block()
    {
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                            sizeof(shared_buffer), SHARED_BUFFER_NAME);
        if (mapping == NULL)
            return nullptr;
        return (shared_buffer *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                              sizeof(shared_buffer));
    }

    pid_t pid = -1;
    FILE *host = nullptr;
    std::string output;
};

TEST_F(host_card_reader, prints_each_card_the_module_reports)
{
    write_file("DEVICE/aime.txt", "00112233445566778899\n");
    start_card_reader();
    // The module zeroes the block when it maps it; write only after that.
    ASSERT_NE(next_line_with("aime_io_init: 0x00000000"), "") << output;
    ASSERT_NE(next_line_with("card: none"), "") << output;
    shared_buffer *block = open_block();
    ASSERT_NE(block, nullptr);

    const uint8_t id[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC};
    memcpy(block->remote_card_id, id, sizeof(id));
    block->remote_card_type = 0;
    block->remote_card_present = 1;
    EXPECT_NE(next_line_with("card: AiMe 0123456789abcdeffedc\n"), "") << output;

    block->remote_card_type = 1;
    EXPECT_NE(next_line_with("card: FeliCa 0123456789abcdef\n"), "") << output;

    block->remote_card_present = 0;
    EXPECT_NE(next_line_with("card: none\n"), "") << output;

    // A scan request: the file's card for one poll, then none again.
    block->card_scan_request = 1;
    EXPECT_NE(next_line_with("card: AiMe 00112233445566778899\n"), "") << output;
    EXPECT_NE(next_line_with("card: none\n"), "") << output;
    EXPECT_EQ(block->card_scan_request, 0);
}

TEST_F(host_card_reader, a_poll_that_fails_is_printed_with_its_result)
{
    // No folder DEVICE: the new AiMe ID cannot be written.
    start_card_reader();
    ASSERT_NE(next_line_with("card: none"), "") << output;
    shared_buffer *block = open_block();
    ASSERT_NE(block, nullptr);
    block->card_scan_request = 1;
    EXPECT_NE(next_line_with("aime_io_nfc_poll: 0x80004005\n"), "") << output;
}

TEST_F(host_card_reader, a_module_without_the_card_api_is_refused)
{
    start_host({"--aimeio", STRUMLIGHT_CHUNIIO_PATH, "--duration", "1"}, true);
    EXPECT_NE(next_line_with("the module has no export aime_io_nfc_poll"), "") << output;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

} // namespace
