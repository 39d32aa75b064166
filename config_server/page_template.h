// One page built from a template file: loaded afresh for every request, its six-character tokens
// replaced by live values in one pass. Every value is HTML-escaped on the way in, so no file name, log
// line or password can end an attribute or start a script, and no value is read again for tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CPageTemplate {
public:
    // A template is a small hand-written page; anything larger is not one.
    static constexpr std::size_t kMaxTemplateSize = 1 << 20;

    explicit CPageTemplate(std::string text = {}) : m_strText(std::move(text)) {}

    // Reads name from the first folder that holds it as a regular file, as raw bytes, and cuts the
    // text at the first NUL. False when no folder holds it, or it cannot be read whole.
    bool Load(const std::vector<std::string>& folders, const std::string& name);

    // One token and the value that replaces it.
    using Value = std::pair<std::string_view, std::string_view>;

    // Replaces every token of values in one pass over the template text, left to right and without
    // overlap, each by its escaped value; where two tokens start at one place the first listed wins.
    // Only template text is matched: a folder or a file named like a token shows as itself, and no
    // value can pull another (the password, the log) into its place.
    void Fill(std::initializer_list<Value> values);
    // Fill with one token.
    void Replace(std::string_view token, std::string_view value);

    const std::string& Text() const { return m_strText; }

    // & < > " ' as character references.
    static std::string HtmlEscape(std::string_view text);
    // "%.04f MB" of the size in MiB, with a point whatever the locale; "Unknown" for the all-ones size
    // that means the folder does not exist.
    static std::string FolderSizeText(std::uint64_t bytes);

private:
    std::string m_strText;
};
