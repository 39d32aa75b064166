// The configuration server: listens on the loopback address and serves each connection on a thread of
// its own, within a bound on how many are served at once.
#include "config_server/config_server.h"

#include "config_server/config_connection.h"
#include "config_server/config_host.h"
#include "config_server/connection_table.h"
#include "platform/socket_owner.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Room for a burst of browser connections; the system's default of 5 would drop some and make the
// browser wait a second before it tries again.
constexpr int kListenBacklog = 128;
// Accept failing again and again (descriptors exhausted) must not spin a core.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Another user knocking again and again must not fill the log.
constexpr std::chrono::minutes kRefusalLogPeriod{1};

} // namespace

CConfigServer::CConfigServer(std::vector<std::string> templateFolders,
                             const platform::SocketOwner& socketOwner, ConfigServerOptions options)
    : m_options(options), m_socketOwner(socketOwner),
      m_pConnections(std::make_shared<CConnectionTable>(options.maxConnections, options.idleBeforeDrop)),
      m_pTemplateFolders(std::make_shared<const std::vector<std::string>>(std::move(templateFolders))) {}

CConfigServer::~CConfigServer() = default;

HRESULT CConfigServer::Init() {
    assert(m_pOwner);
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_csListen);
        m_listenSocket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        fd = m_listenSocket.Get();
    }
    // Loopback only: the pages show the password, and nothing else on the network may change it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_options.port);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kListenBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length != sizeof address) {
        m_pOwner->Log("CConfigServer::Init failed");
        return E_FAIL;
    }
    m_pOwner->PublishPort(static_cast<std::uint16_t>(ntohs(address.sin_port)));
    return S_OK;
}

void CConfigServer::Run(ConfigHost* owner) {
    m_pOwner = owner;
    if (Failed(Init())) {
        m_pOwner->Log("Config server init failed");
        return;
    }
    // A trace on standard output, like the engine's: where to point a browser by hand.
    std::printf("Velmora pages: %s %s\n", m_pOwner->LocalUrl("/Status.htm").c_str(),
                m_pOwner->LocalUrl("/Prefs.htm").c_str());
    std::fflush(stdout);
    const int listenFd = m_listenSocket.Get();
    int failures = 0;
    while (!m_bStopping) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_bStopping)
                break;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (++failures > 1)
                std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        failures = 0;
        platform::UniqueFd socket(fd);
        if (FromOwnUser(socket.Get()))
            Serve(std::move(socket));
    }
}

bool CConfigServer::FromOwnUser(int socket) {
    const std::optional<std::uint32_t> user = m_socketOwner.PeerUser(socket);
    if (user && *user == m_socketOwner.OwnUser())
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (!m_lastRefusalLogged || now - *m_lastRefusalLogged >= kRefusalLogPeriod) {
        m_lastRefusalLogged = now;
        m_pOwner->Log(user ? "Config server refused a connection of another user (uid " +
                                 std::to_string(*user) + ")"
                           : std::string("Config server refused a connection whose user is unknown"));
    }
    return false;
}

void CConfigServer::Serve(platform::UniqueFd socket) {
    const std::optional<std::uint64_t> slot =
        m_pConnections->AdmitWithin(socket.Get(), 2 * m_options.idleBeforeDrop);
    if (!slot)
        return;
    try {
        std::thread(ServiceClientThread, m_pOwner, std::move(socket), m_pTemplateFolders,
                    m_options.requestTimeout, m_pConnections, *slot)
            .detach();
    } catch (const std::system_error&) {
        m_pConnections->Remove(*slot);
    }
}

void CConfigServer::Stop() {
    m_bStopping = true;
    std::lock_guard<std::mutex> lock(m_csListen);
    // Wakes a thread blocked in accept; the descriptor itself stays open until the server is destroyed.
    if (m_listenSocket.Valid())
        ::shutdown(m_listenSocket.Get(), SHUT_RDWR);
}

std::size_t CConfigServer::ActiveConnections() const {
    return m_pConnections->Count();
}

bool CConfigServer::WaitForConnections(std::chrono::milliseconds timeout) const {
    return m_pConnections->WaitEmpty(timeout);
}

unsigned ServiceClientThread(ConfigHost* owner, platform::UniqueFd socket,
                             std::shared_ptr<const std::vector<std::string>> templateFolders,
                             std::chrono::milliseconds timeout, std::shared_ptr<CConnectionTable> connections,
                             std::uint64_t slot) {
    // Released last, after everything this thread does with owner.
    struct SlotRelease {
        CConnectionTable& table;
        std::uint64_t slot;
        ~SlotRelease() { table.Remove(slot); }
    } release{*connections, slot};
    try {
        CConfigConnection connection(*templateFolders, timeout,
                                     {[&connections, slot] { connections->MarkRequestRead(slot); },
                                      [&connections, slot] { return connections->MarkAwaitingBody(slot); },
                                      [&connections, slot] { return connections->MarkBodyRead(slot); },
                                      [&connections, slot] { connections->MarkAnswered(slot); }});
        connection.HandleRequest(owner, std::move(socket));
    } catch (...) {
        owner->Log("ServiceClientThread threw exception");
    }
    return 1;
}
