/*
 * Text that any process wrote to the debug output, made safe to print on a
 * terminal: a control character there could move the cursor, clear the
 * screen or start an escape sequence that prints a line of its own. Shared
 * by the tools that print log lines.
 */
#pragma once

#include <string>
#include <string_view>

// `text` with every control character (C0 but the tab, DEL, and the C1
// range written as UTF-8) replaced by its code in the form "\x1b". Other
// bytes, of any code page, stay as they are, backslashes too: Windows paths
// are the most common text of a log line.
std::string printable_text(std::string_view text);
