// What the end-to-end tests do from outside the client: talk HTTP to its local pages as a browser would,
// read whole folder trees, tell which of the program's pictures the tray host received, and wait for a
// condition with a deadline.
#pragma once

#include "tests/support/client_process.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/server_fixture.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace e2e {

using namespace std::chrono_literals;

// Generous: the sanitizer build on a busy shared machine starts slowly. Waits return as soon as their
// condition holds.
inline constexpr std::chrono::milliseconds kWait = 30s;
// Longer than one polling period of the client (10 s), for waits that span the next cycle.
inline constexpr std::chrono::milliseconds kNextCycle = 45s;

// Options for the built client, started in the source tree's templates folder.
testsupport::ClientProcessOptions ClientOptions(std::optional<std::string> busAddress, std::string server);

// Checks condition every few milliseconds until it holds; false when the time ran out first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// One request on its own connection to 127.0.0.1:port, and the whole response up to the close; empty
// when nothing could be sent or received in time.
std::string LocalRequest(std::uint16_t port, const std::string& request);
// GET of a local page with the Host header a browser sends.
std::string GetPage(std::uint16_t port, const std::string& path);
// The preferences form as a browser posts it: the three fields form-encoded and the named button after
// them.
std::string PostPreferences(std::uint16_t port, const std::string& user, const std::string& password,
                            const std::string& folder);
// A button of the status page as a browser posts it: "action=<action>" (pause, resume, delete, keep).
std::string PostStatusAction(std::uint16_t port, const std::string& action);
// A value encoded as a browser encodes a form field in UTF-8.
std::string FormEncode(const std::string& value);
// The port of "http://localhost:<port>/<page>", or 0.
std::uint16_t PortOf(const std::string& url);

// Waits until the status page shows one of the given status texts; the last page fetched is left in page.
bool WaitForStatus(std::uint16_t port, const std::vector<std::string>& statuses, std::string& page,
                   std::chrono::milliseconds timeout = kWait);
// The text of the status page's element with this id ("status", "uploads", ...).
std::string PageField(const std::string& page, const std::string& id);

// Lines of the server's request log of one kind ("login", "index", "upload", ...) from one address.
std::size_t ServerRequests(const testsupport::ServerFixture& server, const std::string& kind,
                           const std::string& address = "127.0.0.1");

// Every regular file below root, by its path relative to root with '/' separators, with its content.
std::map<std::string, std::string> ReadTree(const std::string& root);
void WriteFile(const std::string& path, const std::string& content);
// Waits until no file below root has changed for the two seconds after which the client uploads it, so
// that its first cycle takes them; false when that did not happen within kWait.
bool WaitUntilSettled(const std::string& root);

// Which of the program's icon groups (132, 133, 136 to 140) the item's pixmaps are, exactly.
std::optional<unsigned> IconIdOf(const testsupport::FakeDesktop::Item& item);
// The item as last read shows this icon group and tooltip.
bool Shows(const testsupport::FakeDesktop& desktop, unsigned iconId, const std::string& tooltip);

} // namespace e2e
