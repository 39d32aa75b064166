// Walks the records of a listing or an index text. A record begins at the start of the text or just
// after a line feed; its key runs up to the next semicolon, and the rest of its line is not read.
#pragma once

#include <cstddef>
#include <string_view>

class CRecordWalker {
public:
    explicit CRecordWalker(std::string_view text) : m_text(text) {}

    // Sets key to the next record's key (a view into the text); false when no record is left.
    // A line without a semicolon does not end a key: the key runs on to the next semicolon, and the
    // walk resumes at the first line feed after that semicolon.
    bool Next(std::string_view& key);

private:
    std::string_view m_text;
    std::size_t m_position = 0; // 0 before the first record, else the line feed that ends the last one
    bool m_bDone = false;
};
