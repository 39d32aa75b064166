// The process environment and the user's desktop folder.
#include "platform/linux/process_environment.h"

#include "platform/linux/small_file.h"
#include "platform/linux/user_folders.h"

#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

// user-dirs.dirs holds a handful of short lines; anything much larger is not one.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

// The value of one `XDG_DESKTOP_DIR=...` assignment as sh would read it: double quotes, inside
// which a backslash escapes only $ ` " and \ ; nullopt when the quoting is broken.
std::optional<std::string> ShellWord(std::string_view text) {
    std::string word;
    // Unquoted: the value ends at the first space, tab or #, so $HOME/Desktop # note gives
    // $HOME/Desktop. Any quote, backslash or backtick left in it means quoting this reading does
    // not follow, so the line is refused.
    if (text.empty() || text.front() != '"') {
        const auto end = text.find_first_of(" \t#");
        word.assign(text.substr(0, end));
        if (word.find_first_of("\"'\\`") != std::string::npos)
            return std::nullopt;
        return word;
    }
    // Quoted: reading starts past the opening quote and stops at the first unescaped one, ignoring
    // whatever follows. A backslash before any other character stays, so a\b stays a\b while \$x
    // gives $x.
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"')
            return word;
        if (c == '\\' && i + 1 < text.size() &&
            std::string_view("$`\"\\").find(text[i + 1]) != std::string_view::npos) {
            word.push_back(text[++i]);
            continue;
        }
        word.push_back(c);
    }
    // An unclosed quote names nothing.
    return std::nullopt;
}

std::string WithoutTrailingSlashes(std::string path) {
    // Stops at one character, so "/" stays the root instead of becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::optional<std::string> ProcessEnvironment::Get(const std::string& name) const {
    // Given variables replace the process environment entirely: a name absent from them is nullopt
    // even when the process has it.
    if (m_variables) {
        const auto it = m_variables->find(name);
        if (it == m_variables->end())
            return std::nullopt;
        return it->second;
    }
    const char* value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> ProcessEnvironment::ParseDesktopEntry(const std::string& text,
                                                                 const std::string& home) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    std::optional<std::string> desktop;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;

        // Blank lines are skipped, and leading blanks are allowed before the key; a commented line
        // never matches because its # comes before the key.
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            continue;
        line.remove_prefix(first);
        if (line.substr(0, kKey.size()) != kKey)
            continue;
        auto word = ShellWord(line.substr(kKey.size()));
        if (!word)
            continue;
        // Only these three forms are taken, and each accepted line overwrites the last, so the
        // last one wins; a relative path or another variable keeps the earlier value. substr(5)
        // keeps the slash: home /home/ann with $HOME/Desk/ gives /home/ann/Desk, and home / gives
        // /Desk.
        if (*word == "$HOME")
            desktop = home;
        else if (word->rfind("$HOME/", 0) == 0)
            desktop = WithoutTrailingSlashes((home == "/" ? std::string() : home) + word->substr(5));
        else if (!word->empty() && word->front() == '/' && word->find('$') == std::string::npos)
            desktop = WithoutTrailingSlashes(*word);
    }
    return desktop;
}

std::optional<std::string> ProcessEnvironment::DesktopDirectory() const {
    const auto home = HomeFolder(*this);
    // Without a home folder there is no fallback, so the file is not even read.
    if (!home)
        return std::nullopt;
    if (const auto config = ConfigFolder(*this)) {
        const SmallFile file = ReadSmallFile(*config + "/user-dirs.dirs", kUserDirsLimit);
        // A missing, oversized or unreadable file, or one naming no desktop, falls through to the
        // default.
        if (file.status == SmallFile::Status::Ok) {
            if (auto desktop = ParseDesktopEntry(file.content, *home))
                return desktop;
        }
    }
    // Home / gives /Desktop rather than //Desktop.
    return (*home == "/" ? std::string() : *home) + "/Desktop";
}

} // namespace platform
