/*
 * In the guide's log section a message stands on a line indented by two
 * spaces and begins with "[" or with a name and a colon ("AimeIO DLL: ",
 * "NFC: "); its explanation follows, indented by six. Other lines indented
 * by two are prose. A line takes the explanation of the message that
 * matches it with the most literal text, so "Device <address>:<port>
 * disconnected." wins over a shorter message that also fits.
 */
#include "tools/monitor/monitor_guide.h"

#include <cctype>

extern const char monitor_guide_text[]; // package/README.txt, embedded by the build

static std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    for (std::string &line : lines) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    return lines;
}

// "7. The log" over a line of dashes; another such heading ends it.
static bool is_heading(const std::vector<std::string> &lines, size_t at)
{
    const std::string &line = lines[at];
    size_t dot = line.find(". ");
    return at + 1 < lines.size() && dot != std::string::npos && dot > 0 &&
           line.find_first_not_of("0123456789") == dot &&
           lines[at + 1].find_first_not_of('-') == std::string::npos && !lines[at + 1].empty();
}

static bool indented_by(const std::string &line, size_t spaces)
{
    return line.size() > spaces && line.compare(0, spaces, std::string(spaces, ' ')) == 0 &&
           line[spaces] != ' ';
}

static bool is_message(const std::string &text)
{
    if (text[0] == '[')
        return true;
    size_t colon = text.find(": ");
    if (colon == std::string::npos)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        if (!isalnum((unsigned char)text[i]) && text[i] != '_' && text[i] != ' ')
            return false;
    }
    return true;
}

// "[iOS: INFO] Air input enabled   (or disabled)": the message before the
// aside.
static std::string without_aside(const std::string &text)
{
    return text.substr(0, text.find("   "));
}

std::vector<std::string> monitor_guide_pieces(const std::string &message)
{
    std::vector<std::string> pieces(1);
    for (size_t at = 0; at < message.size();) {
        size_t close = message[at] == '<' ? message.find('>', at) : std::string::npos;
        if (close != std::string::npos) {
            pieces.emplace_back();
            at = close + 1;
        } else if (message.compare(at, 3, "...") == 0) {
            pieces.emplace_back();
            at += 3;
        } else {
            pieces.back() += message[at++];
        }
    }
    return pieces;
}

std::vector<monitor_guide_entry> monitor_guide_read(const std::string &guide)
{
    std::vector<std::string> lines = lines_of(guide);
    std::vector<monitor_guide_entry> entries;
    monitor_guide_entry entry;
    bool in_section = false;
    for (size_t at = 0; at < lines.size(); ++at) {
        if (is_heading(lines, at)) {
            in_section = lines[at].substr(lines[at].find(". ") + 2) == "The log";
            continue;
        }
        if (!in_section)
            continue;
        const std::string &line = lines[at];
        if (indented_by(line, 2) && is_message(line.substr(2))) {
            if (!entry.words.empty()) {
                entries.push_back(entry);
                entry = {};
            }
            entry.messages.push_back(without_aside(line.substr(2)));
            entry.pieces.push_back(monitor_guide_pieces(entry.messages.back()));
        } else if (indented_by(line, 6) && !entry.messages.empty()) {
            entry.words += (entry.words.empty() ? "" : " ") + line.substr(6);
        } else if (!entry.words.empty()) {
            entries.push_back(entry);
            entry = {};
        } else {
            entry = {}; // prose, or messages without words
        }
    }
    if (!entry.words.empty())
        entries.push_back(entry);
    return entries;
}

const std::vector<monitor_guide_entry> &monitor_guide(void)
{
    static const std::vector<monitor_guide_entry> entries = monitor_guide_read(monitor_guide_text);
    return entries;
}

size_t monitor_guide_match(const std::vector<std::string> &pieces, const std::string &line)
{
    size_t at = 0, literal = 0;
    for (const std::string &piece : pieces) {
        size_t found = line.find(piece, at);
        if (found == std::string::npos)
            return 0;
        at = found + piece.size();
        literal += piece.size();
    }
    return literal;
}
