// A running configuration server on 127.0.0.1 in front of a recording host or the real hub, and a raw
// loopback client.
#include "tests/config_server/server_fixture.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace configtest {

std::unique_ptr<platform::InternetSession> NoHttpClient::OpenSession(const std::string&) {
    // Throws so that any network use by the hub fails the test at once.
    throw std::logic_error("the configuration server must not reach the network");
}

LocalClient::LocalClient(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A failed socket or connect leaves m_fd at -1, so Connected() is false. Poll then ignores the
    // negative descriptor and ReadToClose returns nullopt at its deadline.
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

LocalClient::~LocalClient() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void LocalClient::Send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a
        // connection the server has closed into an error return instead of a SIGPIPE that would
        // end the test process.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the server may close early on purpose; the answer tells the test what happened
        sent += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> LocalClient::ReadToClose(std::chrono::milliseconds timeout) {
    std::string received;
    // One deadline covers the whole read, not each recv. Each poll waits only the time left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Left is truncated to whole milliseconds, so under 1 ms remaining counts as expired.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{m_fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // a reset counts as a close: either way no more answer comes
            return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// Half-closes the sending side: the server sees end of input while the client can still read the
// answer.
void LocalClient::CloseWrite() {
    ::shutdown(m_fd, SHUT_WR);
}

// Derived fixtures call StopServer in their own destructors, while their hosts still exist. By the
// time this runs m_server is null, so this call returns at once.
ConfigServerFixture::~ConfigServerFixture() {
    StopServer();
}

void ConfigServerFixture::StartServerFor(ConfigHost& host, ConfigServerOptions options) {
    m_pHost = &host;
    // Clears the port so the wait below sees only the port the new server publishes.
    host.PublishPort(0);
    m_server = std::make_unique<CConfigServer>(m_templateFolders, *m_pSocketOwner, options);
    m_serverThread = std::thread([this, &host] { m_server->Run(&host); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to 10 seconds for the server thread to bind and publish.
    while (host.Port() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(host.Port(), 0) << "the server did not publish its port";
}

void ConfigServerFixture::StopServer() {
    if (!m_server)
        return;
    // Stop must make Run return, or the join below would wait forever.
    m_server->Stop();
    if (m_serverThread.joinable())
        m_serverThread.join();
    // Connection threads hold the hub: it must outlive every one of them.
    EXPECT_TRUE(m_server->WaitForConnections(std::chrono::seconds(30)));
    // Destroyed only after its connection threads have finished, as the wait above requires.
    m_server.reset();
}

std::string ConfigServerFixture::Exchange(std::string_view request) {
    LocalClient client(Port());
    EXPECT_TRUE(client.Connected());
    client.Send(request);
    const std::optional<std::string> answer = client.ReadToClose();
    // No close within the timeout gives a failure and an empty answer.
    EXPECT_TRUE(answer.has_value()) << "the server did not close the connection";
    return answer.value_or("");
}

std::string ConfigServerFixture::HostHeader() const {
    return "Host: localhost:" + std::to_string(Port()) + "\r\n";
}

std::string ConfigServerFixture::Get(std::string_view path, std::string_view extraHeaders) {
    // Even with keep-alive requested, Exchange reads until close, so each request expects the
    // server to close after answering.
    return Exchange("GET " + std::string(path) + " HTTP/1.1\r\n" + HostHeader() + std::string(extraHeaders) +
                    "Connection: keep-alive\r\n\r\n");
}

std::string ConfigServerFixture::Post(std::string_view body) {
    return Exchange(PostRequest(body));
}

std::string ConfigServerFixture::PostRequest(std::string_view body, std::optional<std::string> originLine,
                                             std::optional<std::string> lengthLine,
                                             std::optional<std::string> refererLine,
                                             std::string_view extraLines) const {
    const std::string origin = "http://localhost:" + std::to_string(Port());
    // The default Origin and Referer name this server's own host and port. Passing "" drops the
    // line, and the extra lines go just before the blank line that ends the headers.
    return "POST /PrefsPost.htm HTTP/1.1\r\n" + HostHeader() + "Connection: keep-alive\r\n" +
           lengthLine.value_or("Content-Length: " + std::to_string(body.size()) + "\r\n") +
           "Content-Type: application/x-www-form-urlencoded\r\n" +
           originLine.value_or("Origin: " + origin + "\r\n") +
           refererLine.value_or("Referer: " + origin + "/Prefs.htm\r\n") + std::string(extraLines) + "\r\n" +
           std::string(body);
}

void ConfigServerFixture::WriteTemplates(const std::string& status, const std::string& prefs) {
    m_templates.WriteFile("status.htm", status);
    m_templates.WriteFile("preferences.htm", prefs);
}

void FakeHostServerFixture::SetSettings(const std::string& username, const std::string& password,
                                        const std::string& directory) {
    m_host.SetPreferences({username, password, directory});
}

HubServerFixture::HubServerFixture() {
    const ClientServices services{m_loop,  m_registry, m_environment, m_shell, m_cookies,
                                  m_clock, m_http,     m_files,       m_site};
    m_dlg = std::make_unique<CClientDlg>(services);
    m_loop.m_idleLimit = std::chrono::milliseconds(100);
}

} // namespace configtest
