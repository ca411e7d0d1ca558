/*
 * strumlight-host's command mode: loads the modules given (in this process,
 * each width's host its width's module on Windows), calls nothing by itself,
 * says "ready pid=N" and then runs one command per line of standard input,
 * answering each with exactly one line on standard output. A test drives a
 * module step by step this way, under Wine as natively. The phone view of
 * the other modes is not started here.
 */
#pragma once

#include <string>

// Either path may be empty. The exit status for main: 1 when a module does
// not load or lacks an export, else 0 at "quit" or the end of the input.
int run_commands(const std::string &controller_path, const std::string &card_reader_path);
