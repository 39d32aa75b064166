// One page built from a template file: loaded afresh for every request, its six-character tokens
// replaced by live values. Every value is HTML-escaped on the way in, so no file name, log line or
// password can end an attribute or start a script.
#pragma once

#include <cstddef>
#include <cstdint>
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

    // Replaces every occurrence of token, left to right and without overlap, by the escaped value.
    // Tokens are replaced one after the other, so a value that holds a later token is changed by it.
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
