// Walks the records of a listing or an index text.
#include "sync/record_walker.h"

bool CRecordWalker::Next(std::string_view& key) {
    if (m_bDone)
        return false;
    const std::size_t semicolon = m_text.find(';', m_position);
    if (semicolon == std::string_view::npos) {
        m_bDone = true;
        return false;
    }
    // m_position sits on the line feed that ended the last record, so the key starts one byte past
    // it.
    const std::size_t start = m_position == 0 ? 0 : m_position + 1;
    key = m_text.substr(start, semicolon - start);
    // Searching from the semicolon skips the rest of the record's line.
    const std::size_t lineFeed = m_text.find('\n', semicolon);
    if (lineFeed == std::string_view::npos)
        m_bDone = true;
    else
        m_position = lineFeed;
    return true;
}
