// One page built from a template file, its tokens replaced by escaped live values.
#include "config_server/page_template.h"

#include "sync/folder_helpers.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

bool CPageTemplate::Load(const std::vector<std::string>& folders, const std::string& name) {
    for (const std::string& folder : folders) {
        const std::filesystem::path path = std::filesystem::path(folder) / name;
        std::error_code ec;
        // A path that is missing or not a regular file, or whose check fails, moves the search on
        // to the next folder. A matching file that then cannot be opened or read whole ends the
        // search with false.
        if (!std::filesystem::is_regular_file(path, ec))
            continue;
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return false;
        file.seekg(0, std::ios::end);
        const std::streamoff length = file.tellg();
        // The size limit is 1 MiB. A failed tellg gives -1, which the negative check rejects.
        if (length < 0 || static_cast<std::uint64_t>(length) > kMaxTemplateSize)
            return false;
        file.seekg(0, std::ios::beg);
        std::string text(static_cast<std::size_t>(length), '\0');
        file.read(text.data(), length);
        if (file.gcount() != length)
            return false;
        // Only the text before the first NUL is kept: a file holding ab, NUL, cd loads as ab.
        if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
            text.resize(nul);
        m_strText = std::move(text);
        return true;
    }
    return false;
}

void CPageTemplate::Fill(std::initializer_list<Value> values) {
    std::vector<std::pair<std::string_view, std::string>> escaped;
    for (const auto& [token, value] : values) {
        // Empty tokens are skipped, because an empty token would match at every position.
        if (!token.empty())
            escaped.emplace_back(token, HtmlEscape(value));
    }
    if (escaped.empty())
        return;
    std::string result;
    result.reserve(m_strText.size());
    const std::string_view text = m_strText;
    std::size_t copied = 0; // template text up to here is in result
    for (std::size_t at = 0; at < text.size();) {
        // At each position the tokens are tried in listed order. After a replacement the scan
        // resumes past the token, so replaced values are never scanned again.
        const auto match = std::find_if(escaped.begin(), escaped.end(), [&](const auto& entry) {
            return text.substr(at).starts_with(entry.first);
        });
        if (match == escaped.end()) {
            ++at;
            continue;
        }
        result.append(text.substr(copied, at - copied));
        result += match->second;
        at += match->first.size();
        copied = at;
    }
    // Nothing matched anywhere, so the text stays as it was and is not copied.
    if (copied == 0)
        return;
    result.append(text.substr(copied));
    m_strText = std::move(result);
}

void CPageTemplate::Replace(std::string_view token, std::string_view value) {
    Fill({{token, value}});
}

std::string CPageTemplate::HtmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Each byte is handled on its own, so multi-byte UTF-8 sequences pass through unchanged.
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped.push_back(c);
            break;
        }
    }
    return escaped;
}

std::string CPageTemplate::FolderSizeText(std::uint64_t bytes) {
    if (bytes == kUnknownFolderSize)
        return "Unknown";
    char text[64];
    // Bytes are divided by 1048576 and printed fixed with four decimals: 1572864 bytes gives
    // 1.5000 MB.
    const double megabytes = static_cast<double>(bytes) / 1048576.0;
    const auto [end, ec] = std::to_chars(text, text + sizeof text, megabytes, std::chars_format::fixed, 4);
    if (ec != std::errc())
        return "Unknown";
    return std::string(text, end) + " MB";
}
