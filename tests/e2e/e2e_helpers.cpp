// Helpers of the end-to-end tests: local HTTP, folder trees, icon identification and bounded waits.
#include "tests/e2e/e2e_helpers.h"

#include "platform/unique_fd.h"
#include "resources/icon_art.h"
#include "resources/resource.h"
#include "tests/support/loopback_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on each wait for data in LocalRequest; a server silent for 15 s ends the response
// there.
constexpr int kSocketWaitMs = 15000;

} // namespace

// Binary and templates folder come from build-time macros, so the tests run the built client
// against the source tree's pages.
testsupport::ClientProcessOptions ClientOptions(std::optional<std::string> busAddress, std::string server) {
    testsupport::ClientProcessOptions options;
    options.binary = VELMORA_CLIENT_PATH;
    options.workingDirectory = std::string(VELMORA_SOURCE_DIR) + "/templates";
    options.busAddress = std::move(busAddress);
    options.server = std::move(server);
    return options;
}

// The condition is checked before the deadline, so it runs at least once even with a zero timeout,
// and a true result wins over an expired deadline; between checks it sleeps 10 ms.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string LocalRequest(std::uint16_t port, const std::string& request) {
    const platform::UniqueFd socket = testsupport::ConnectToLoopback(port);
    // A failed connect or a short send gives an empty string, the same as no reply at all.
    if (!socket.Valid() || !testsupport::SendAll(socket.Get(), request))
        return {};
    std::string response;
    for (;;) {
        pollfd ready{socket.Get(), POLLIN, 0};
        // Interrupted polls and receives are retried; a timeout, an error or the peer's close ends
        // the loop with whatever has arrived, so a response cut off part-way is returned as it is.
        const int polled = ::poll(&ready, 1, kSocketWaitMs);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return response;
        char buffer[8192];
        const ssize_t n = ::recv(socket.Get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return response;
        response.append(buffer, static_cast<std::size_t>(n));
    }
}

// Asks the server to close after replying, since LocalRequest reads until the close or a 15 s
// silence.
std::string GetPage(std::uint16_t port, const std::string& path) {
    const std::string host = "localhost:" + std::to_string(port);
    return LocalRequest(port, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                  "\r\nUser-Agent: e2e\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
}

std::string PostPreferences(std::uint16_t port, const std::string& user, const std::string& password,
                            const std::string& folder) {
    const std::string host = "localhost:" + std::to_string(port);
    const std::string body = "txtEmail=" + FormEncode(user) + "&txtpassword=" + FormEncode(password) +
                             "&File1=" + FormEncode(folder) + "&btnSave=Save+Settings";
    // Origin equals Host, as a page of the same local site would send it, and Content-Length
    // counts the encoded body.
    return LocalRequest(port, "POST /PrefsPost.htm HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string PostStatusAction(std::uint16_t port, const std::string& action) {
    const std::string host = "localhost:" + std::to_string(port);
    const std::string body = "action=" + action;
    return LocalRequest(port, "POST /StatusPost.htm HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                                  host +
                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string FormEncode(const std::string& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Alphanumerics and *-._ pass through, a space becomes '+', and every other byte,
        // including each byte of a UTF-8 sequence, becomes %XX in upper-case hex: "a/b c" gives
        // "a%2Fb+c".
        if (std::isalnum(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
            encoded += c;
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    return encoded;
}

std::uint16_t PortOf(const std::string& url) {
    // Only a bare localhost URL to a page named with letters and ending in .htm matches; anything
    // else, such as a query or a trailing slash, gives 0.
    static const std::regex kLocalUrl(R"(^http://localhost:(\d{1,5})/[A-Za-z]+\.htm$)");
    std::smatch match;
    if (!std::regex_match(url, match, kLocalUrl))
        return 0;
    const unsigned long port = std::stoul(match[1].str());
    // At most five digits keeps stoul from overflowing, but 99999 still exceeds a port and gives
    // 0, as does a literal port 0.
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

bool WaitForStatus(std::uint16_t port, const std::vector<std::string>& statuses, std::string& page,
                   std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            // Each try fetches a fresh page and leaves it in page, so on timeout the caller can
            // report what was last seen.
            page = GetPage(port, "/Status.htm");
            const std::string status = PageField(page, "status");
            for (const std::string& wanted : statuses) {
                if (status == wanted)
                    return true;
            }
            return false;
        },
        timeout);
}

std::string PageField(const std::string& page, const std::string& id) {
    // Finds the first element whose opening tag ends with id="<id>"> and returns the text up to
    // the next "</"; a missing id or an unclosed element gives an empty string.
    const std::string open = "id=\"" + id + "\">";
    const std::size_t start = page.find(open);
    if (start == std::string::npos)
        return {};
    const std::size_t from = start + open.size();
    const std::size_t end = page.find("</", from);
    return end == std::string::npos ? std::string() : page.substr(from, end - from);
}

bool WaitUntilSettled(const std::string& root) {
    return WaitUntil(
        [&root] {
            // Uses the status-change time, which writes, renames and permission changes all move,
            // and lstat so that a link is judged by itself and not by its target.
            const auto now = std::chrono::system_clock::now();
            std::error_code ec;
            // An error opening or walking root ends the walk and counts as settled, so a missing
            // root returns true at once.
            for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                struct stat info {};
                if (::lstat(it->path().c_str(), &info) != 0)
                    continue;
                const auto changed =
                    std::chrono::system_clock::time_point(std::chrono::seconds(info.st_ctim.tv_sec) +
                                                          std::chrono::nanoseconds(info.st_ctim.tv_nsec));
                // 2100 ms is the client's two-second quiet period with a margin: a file changed
                // 1.9 s ago keeps the wait going.
                if (now - changed < std::chrono::milliseconds(2100))
                    return false;
            }
            return true;
        },
        kWait);
}

std::size_t ServerRequests(const testsupport::ServerFixture& server, const std::string& kind,
                           const std::string& address) {
    const std::string log = server.Log();
    // Spaces on both sides keep "index" from matching inside a longer word, and the address from
    // matching a longer one such as 127.0.0.10.
    const std::string needle = " " + address + " " + kind + " ";
    std::size_t count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++count;
    return count;
}

std::map<std::string, std::string> ReadTree(const std::string& root) {
    // The client or the server may be removing files while the tree is read: a file gone before it
    // is opened is simply not in the tree, and a walk cut short by a folder that went away is made
    // again rather than taken for the whole tree.
    constexpr int kAttempts = 100;
    for (int attempt = 1;; ++attempt) {
        std::map<std::string, std::string> tree;
        std::error_code ec;
        auto it = std::filesystem::recursive_directory_iterator(
            root, std::filesystem::directory_options::skip_permission_denied, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Links to files are followed as regular files; a failed type check is cleared so that
            // one vanished entry does not look like a walk cut short.
            if (!it->is_regular_file(ec)) {
                ec.clear();
                continue;
            }
            std::ifstream in(it->path(), std::ios::binary);
            // A file removed since it was listed is left out of this tree.
            if (!in)
                continue;
            tree[it->path().lexically_relative(root).generic_string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // An error still set here means the walk stopped early, so it is made again from the
        // start, up to 100 times or until root itself is gone.
        if (!ec || attempt == kAttempts || !std::filesystem::exists(root))
            return tree;
    }
}

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing before the check makes a failed final flush fail the write as well.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::optional<unsigned> IconIdOf(const testsupport::FakeDesktop::Item& item) {
    static const unsigned kIcons[] = {IDR_MAINFRAME,       IDI_NEEDS_CREDENTIALS,   IDI_ERROR,
                                      IDI_ANIMATION_FIRST, IDI_ANIMATION_FIRST + 1, IDI_ANIMATION_FIRST + 2,
                                      IDI_ANIMATION_LAST};
    for (const unsigned id : kIcons) {
        const auto image = LoadIconResource(id);
        // Only an exact match counts: the same number of pixmaps, each with the same width, height
        // and bytes; an icon that cannot be loaded or has no pixmaps never matches.
        if (!image || image->pixmaps.size() != item.pixmaps.size() || image->pixmaps.empty())
            continue;
        bool same = true;
        for (std::size_t k = 0; same && k < item.pixmaps.size(); ++k) {
            same = image->pixmaps[k].width == item.pixmaps[k].width &&
                   image->pixmaps[k].height == item.pixmaps[k].height &&
                   image->pixmaps[k].argb == item.pixmaps[k].bytes;
        }
        // The list is tried in order and the first match is returned.
        if (same)
            return id;
    }
    return std::nullopt;
}

bool Shows(const testsupport::FakeDesktop& desktop, unsigned iconId, const std::string& tooltip) {
    const auto item = desktop.Latest();
    return item && item->tooltipTitle == tooltip && IconIdOf(*item) == iconId;
}

} // namespace e2e
