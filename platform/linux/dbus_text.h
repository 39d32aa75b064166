// Text as the bus and the desktop take it: sd-bus refuses strings that are not UTF-8, menu labels
// treat '_' as a mnemonic mark, and notification servers may read the body as markup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The text up to its first NUL, with every byte that is not part of a valid UTF-8 character replaced
// by U+FFFD, cut so that it takes at most maxBytes and never ends inside a character.
std::string ValidUtf8(std::string_view text, std::size_t maxBytes);

// A menu label whose underscores show as underscores ("__").
std::string EscapeMenuLabel(std::string_view label);

// Body text with '&', '<' and '>' written as entities.
std::string EscapeMarkup(std::string_view text);

} // namespace platform
