// Fuzzes the preferences form body: finding the fields, decoding the folder, and putting the values into
// a page, whose escaping must leave no markup character behind.
#include "config_server/page_template.h"
#include "config_server/prefs_form.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void CheckEscaped(std::string_view value) {
    const std::string escaped = CPageTemplate::HtmlEscape(value);
    if (escaped.find_first_of("<>\"'") != std::string::npos)
        std::abort();
    CPageTemplate page("<input value=\"ID:001\">ID:001ID:002");
    page.Replace("ID:001", value);
    page.Replace("ID:002", value);
    if (page.Text().size() < 2 * escaped.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxFormBody)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string decoded = CPrefsForm::DecodeValue(body);
    // %00 is never decoded, so a NUL comes out only where one went in.
    if (decoded.size() > body.size() ||
        (decoded.find('\0') == std::string::npos) != (body.find('\0') == std::string_view::npos))
        std::abort();
    const auto form = CPrefsForm::Parse(body);
    if (!form)
        return 0;
    if (form->username.size() > size || form->password.size() > size || form->directory.size() > size)
        std::abort();
    CheckEscaped(form->username);
    CheckEscaped(form->password);
    CheckEscaped(form->directory);
    return 0;
}
