// The server's command line.
#include "tools/velmora_server/command_line.h"

#include "platform/ascii.h"

#include <charconv>
#include <cstdint>
#include <utility>

namespace velmora_server {

namespace {

// Accepts only text that is all decimal digits and no larger than limit. from_chars stops at the
// first non-digit, so "30s" fails the end check. An empty string, "-1" or a value past 64 bits
// fails through the error code. "86401" with limit 86400 fails the final comparison.
bool ParseNumber(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value <= limit;
}

} // namespace

std::string CCommandLine::Usage() {
    return "Usage: velmora-server --listen HOST:PORT --data DIR --account NAME:PASSWORD [--account ...]\n"
           "                      [--min-revision N] [--lease-seconds N]\n"
           "\n"
           "The reference synchronisation server: answers the client's requests on POST /Data.htm and keeps\n"
           "each account's files in DIR/NAME.\n"
           "\n"
           "  --listen HOST:PORT      address to listen on (IPv6 as [ADDR]:PORT); port 0 picks a free port.\n"
           "                          The first line of standard output is the port, alone.\n"
           "  --data DIR              folder of the accounts' folders; created when missing\n"
           "  --account NAME:PASSWORD an account, as the user types it (not form-encoded); the password\n"
           "                          is everything after the first colon. Repeat for more accounts.\n"
           "  --min-revision N        client revisions below N are told to upgrade (default 3)\n"
           "  --lease-seconds N       idle time after which another machine may start a cycle of the same\n"
           "                          account (default 30)\n"
           "  --help                  show this text\n"
           "  --version               show the version\n"
           "\n"
           "One line per request goes to standard error. SIGINT or SIGTERM stops the server.\n";
}

// Marks the line as refused and keeps the message. It returns false so that callers can write
// `return Fail(...)` or end a boolean expression with `|| Fail(...)`.
bool CCommandLine::Fail(std::string message) {
    m_action = Action::Error;
    m_strError = std::move(message);
    return false;
}

bool CCommandLine::ParseListen(const std::string& value) {
    std::string host;
    std::string port;
    // Bracketed form: for "[::1]:8080", "]:" is found at index 4, so host is "::1" and port is
    // "8080". "[]:80" yields an empty host, which is refused below.
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find("]:");
        if (close == std::string::npos)
            return Fail("--listen wants [ADDRESS]:PORT for IPv6, not " + value);
        host = value.substr(1, close - 1);
        port = value.substr(close + 2);
    } else {
        // Without brackets, exactly one colon is allowed: find and rfind must agree. So
        // "localhost:0" splits into "localhost" and "0", while a bare "::1:80" is refused.
        const std::size_t colon = value.rfind(':');
        if (colon == std::string::npos || value.find(':') != colon)
            return Fail("--listen wants HOST:PORT, not " + value);
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    // The port text goes to ParsePort, and an empty host is refused here as well. Nothing is
    // stored in m_config unless both parts pass.
    const auto number = platform::ParsePort(port);
    if (host.empty() || !number)
        return Fail("--listen wants HOST:PORT with a port from 0 to 65535, not " + value);
    m_config.host = host;
    m_config.port = *number;
    return true;
}

// Splits at the first colon, so "ann:a:b" gives name "ann" and password "a:b". An empty password
// after the colon is kept as given.
bool CCommandLine::ParseAccount(const std::string& value) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos)
        return Fail("--account wants NAME:PASSWORD, not a value without a colon");
    Account account{value.substr(0, colon), value.substr(colon + 1)};
    // The name is also the account's folder below DIR.
    if (account.name.empty() || account.name == "." || account.name == ".." ||
        account.name.find('/') != std::string::npos || account.name.size() > 255)
        return Fail("account name \"" + account.name + "\" cannot name a folder");
    // Names are compared byte for byte, so "Ann" and "ann" count as two accounts with two folders.
    for (const Account& other : m_config.accounts) {
        if (other.name == account.name)
            return Fail("account \"" + account.name + "\" is given twice");
    }
    m_config.accounts.push_back(std::move(account));
    return true;
}

// Runs two passes: the first looks only for help or version, and the second reads the options. A
// stray argument after "--help" therefore never turns into an error.
CCommandLine CCommandLine::Parse(const std::vector<std::string>& arguments) {
    CCommandLine line;
    // Asking for help or the version is answered whatever else the line holds.
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            line.m_action = Action::Help;
            return line;
        }
        if (argument == "--version") {
            line.m_action = Action::Version;
            return line;
        }
    }
    bool listenGiven = false;
    // Every argument must be one of the options that take a value. A positional word is refused as
    // an unknown option.
    for (std::size_t n = 0; n < arguments.size(); ++n) {
        std::string option = arguments[n];
        std::string value;
        bool hasValue = false;
        // Only an argument starting with "--" is split, at its first '='. So "--account=ann:x=y"
        // gives the value "ann:x=y".
        if (const std::size_t equals = option.find('=');
            option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
            hasValue = true;
        }
        const bool takesValue = option == "--listen" || option == "--data" || option == "--account" ||
                                option == "--min-revision" || option == "--lease-seconds";
        if (!takesValue) {
            line.Fail("unknown option " + option);
            return line;
        }
        if (!hasValue) {
            if (n + 1 >= arguments.size()) {
                line.Fail(option + " needs a value");
                return line;
            }
            // The following argument is taken as the value even if it starts with "--". For
            // example, "--data --listen" makes "--listen" the folder.
            value = arguments[++n];
        }
        std::uint64_t number = 0;
        bool ok = true;
        // A repeated --listen or --data overwrites the earlier value, while each --account adds
        // one more account.
        if (option == "--listen") {
            ok = line.ParseListen(value);
            listenGiven = true;
        } else if (option == "--data") {
            // Fail returns false, so ok becomes false for an empty folder. The assignment after it
            // is then discarded, because Parse returns at the check below.
            ok = !value.empty() || line.Fail("--data needs a folder");
            line.m_config.dataDir = value;
        } else if (option == "--account") {
            ok = line.ParseAccount(value);
        } else if (option == "--min-revision") {
            // The UINT32_MAX limit makes the cast exact. On failure Parse returns before the
            // stored value matters.
            ok = ParseNumber(value, UINT32_MAX, number) ||
                 line.Fail("--min-revision wants a number, not " + value);
            line.m_config.minRevision = static_cast<std::uint32_t>(number);
        } else {
            // A lease of 0 is refused by the extra test, so the accepted range is 1 to 86400
            // seconds.
            ok = (ParseNumber(value, 86400, number) && number > 0) ||
                 line.Fail("--lease-seconds wants a number from 1 to 86400, not " + value);
            line.m_config.leaseTime = std::chrono::seconds(number);
        }
        if (!ok)
            return line;
    }
    // Only the first missing requirement is reported, checked in this order: listen, data,
    // account.
    if (!listenGiven)
        line.Fail("--listen is required");
    else if (line.m_config.dataDir.empty())
        line.Fail("--data is required");
    else if (line.m_config.accounts.empty())
        line.Fail("at least one --account is required");
    return line;
}

} // namespace velmora_server
