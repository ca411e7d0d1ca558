/*
 * Two debug-output readers in one Wine prefix: the second, any of
 * strumlight's readers (the debug monitor, the host, the monitor), names
 * the first by its program and process id when that is one of strumlight's
 * too, and calls it another program when it is not, as DebugView is.
 */
#include "tests/wine/wine_fixture.h"

namespace {

struct holder_case {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    // How a second reader names it: "<pid>" stands for the process id the
    // holder gives, "<a pid>" for one it does not tell.
    std::string named;
};

const holder_case holder_cases[] = {
    {"the_debug_monitor", STRUMLIGHT_DEBUG_MONITOR, {}, "strumlight-debug-monitor.exe (pid <a pid>)"},
    {"a_viewer_of_ours", STRUMLIGHT_STUCK_VIEWER, {}, "strumlight-stuck-viewer.exe (pid <pid>)"},
    {"a_viewer_not_of_ours", STRUMLIGHT_STUCK_VIEWER, {"--foreign"},
     "another program (not one of strumlight's)"},
};

void PrintTo(const holder_case &c, std::ostream *out)
{
    *out << c.name;
}

class wine_debug_reader : public sandbox_test, public ::testing::WithParamInterface<holder_case> {
protected:
    void TearDown() override
    {
        child_stop(&second);
        child_stop(&holder);
        sandbox_test::TearDown();
    }

    void start(child_program *child, const std::string &program, std::vector<std::string> args,
               bool commands)
    {
        args.insert(args.begin(), {"run", STRUMLIGHT_WINE_PREFIX, STRUMLIGHT_WINE, program});
        std::string error;
        ASSERT_TRUE(commands ? child_start_commands(child, STRUMLIGHT_WINE_PREFIX_SCRIPT, args,
                                                    true, &error)
                             : child_start(child, STRUMLIGHT_WINE_PREFIX_SCRIPT, args, true,
                                           &error))
            << error;
    }

    // What a second reader says of the first, with the text before it.
    std::string second_says(const std::string &program, const std::vector<std::string> &args,
                            const std::string &before)
    {
        start(&second, program, args, false);
        std::string line = child_line_within(&second, before, wine_answer_ms);
        line.erase(line.find_last_not_of("\r\n") + 1);
        if (line.empty())
            line = "nothing; it said:\n" + second.seen;
        child_stop(&second);
        second = child_program();
        return line;
    }

    child_program holder, second;
};

TEST_P(wine_debug_reader, a_second_reader_names_the_first)
{
    const holder_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(&holder, c.program, c.args, true));
    ASSERT_NE(child_line_within(&holder, "monitor ready", wine_answer_ms), "") << holder.seen;
    std::string named = escape_regex(c.named);
    if (size_t at = named.find("<pid>"); at != std::string::npos) {
        std::string answer = child_command(&holder, "pid", wine_answer_ms);
        ASSERT_EQ(answer.rfind("pid ", 0), 0u) << holder.seen;
        named.replace(at, 5, answer.substr(4));
    }
    if (size_t at = named.find("<a pid>"); at != std::string::npos)
        named.replace(at, 7, "[1-9][0-9]*");
    const std::regex held("another debug-output reader is running: " + named +
                          " holds the debug output$");
    write_ini("[strumlight]\r\nport=" + std::to_string(free_loopback_port(SOCK_STREAM)) + "\r\n");

    const std::string said[] = {
        second_says(STRUMLIGHT_DEBUG_MONITOR, {},
                    "strumlight-debug-monitor: cannot read the debug output: "),
        second_says(STRUMLIGHT_WIN32_HOST,
                    {"--chuniio", windows_path(STRUMLIGHT_WIN32_CHUNIIO), "--duration", "1"},
                    "strumlight-host: another"),
        second_says(STRUMLIGHT_WIN64_MONITOR, {"--port", "0", "--no-terminal", "--no-browser"},
                    "strumlight-monitor: no log lines: "),
    };
    for (const std::string &line : said) {
        EXPECT_TRUE(std::regex_search(line, held)) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(holders, wine_debug_reader, ::testing::ValuesIn(holder_cases),
                         [](const ::testing::TestParamInfo<holder_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
