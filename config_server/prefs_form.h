// The preferences form as the browser posts it (application/x-www-form-urlencoded): finding its three
// fields and decoding the folder. Pure functions of the body, so they can be fuzzed without sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The body and its terminating NUL fit a 1024-byte buffer.
inline constexpr std::size_t kMaxFormBody = 1023;

struct PrefsFormValues {
    std::string username;  // as received, still form-encoded
    std::string password;  // as received, still form-encoded
    std::string directory; // decoded
};

class CPrefsForm {
public:
    // Finds "txtEmail=", "txtpassword=" and "File1=", each searched from the start of the body at a
    // field boundary, each value ending at the next '&'. The page puts a named button after the
    // three, so a value with no '&' after it means the form is not ours: nullopt, nothing to store.
    static std::optional<PrefsFormValues> Parse(std::string_view body);

    // Decodes a value as a browser encodes it: every %XX (either case) and '+' as a blank. A '%' not
    // followed by two hex digits stays as it is, and so does %00, which no path can hold.
    static std::string DecodeValue(std::string_view value);

private:
    static std::optional<std::string_view> FindField(std::string_view body, std::string_view name);
};
