// The preconfigured proxy: reading http_proxy and no_proxy, the choice between proxy and direct, and what
// a proxy receives on the wire.
#include "platform/http.h"
#include "platform/linux/proxy_settings.h"
#include "platform/linux/socket_http_client.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using platform::HttpRoute;
using platform::InternetException;
using platform::ProxySettings;
using testsupport::ScriptedServer;
using Script = ScriptedServer::Script;
using namespace std::chrono_literals;

TEST(ProxySettingsTest, ReadsTheProxyAddressAndCredentials) {
    struct Case {
        const char* httpProxy;
        const char* host;
        std::uint16_t port;
        const char* authorization;
    };
    const Case kCases[] = {
        {"http://proxy.example:3128", "proxy.example", 3128, ""},
        {"proxy.example:3128", "proxy.example", 3128, ""},
        {"  http://proxy.example/  ", "proxy.example", 80, ""},
        {"HTTP://Proxy.Example:8080/some/path", "Proxy.Example", 8080, ""},
        {"http://10.1.2.3:1", "10.1.2.3", 1, ""},
        {"http://[fd00::1]:3128", "fd00::1", 3128, ""},
        {"http://user:p%40ss@proxy.example:3128", "proxy.example", 3128, "Basic dXNlcjpwQHNz"},
        {"http://user@proxy.example:3128", "proxy.example", 3128, "Basic dXNlcjo="},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.httpProxy);
        const ProxySettings settings = ProxySettings::Parse(c.httpProxy, "");
        const HttpRoute route = settings.Route("sync.example.com", 80);
        ASSERT_TRUE(route.viaProxy);
        EXPECT_EQ(route.connectHost, c.host);
        EXPECT_EQ(route.connectPort, c.port);
        EXPECT_EQ(route.proxyAuthorization, c.authorization);
    }
    EXPECT_FALSE(ProxySettings::Parse("", "").Route("sync.example.com", 80).viaProxy);
    EXPECT_FALSE(ProxySettings::Parse(" ", "*").Route("sync.example.com", 80).viaProxy);
}

TEST(ProxySettingsTest, UnusableProxyFailsTheRequestWithoutShowingItsPassword) {
    for (const char* proxy : {"socks5://secret:secret@proxy:1080", "https://proxy:443", "http://proxy:0",
                              "http://proxy:65536", "http://proxy:12ab", "http://[fd00::1",
                              "http://pro xy:80", "http://user:secret%zz@proxy:3128", "http://:3128"}) {
        SCOPED_TRACE(proxy);
        const ProxySettings settings = ProxySettings::Parse(proxy, "");
        try {
            settings.Route("sync.example.com", 80);
            ADD_FAILURE() << "no exception";
        } catch (const InternetException& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
        // Loopback never needed the proxy, so a broken setting does not stop it.
        EXPECT_FALSE(settings.Route("127.0.0.1", 8080).viaProxy);
    }
}

TEST(ProxySettingsTest, LoopbackTargetsAreRecognisedInEveryForm) {
    for (const char* host : {"localhost", "LOCALHOST.", "sync.localhost", "127.0.0.1", "127.1.2.3", "127.1",
                             "0.0.0.0", "::1", "[::1]", "0:0:0:0:0:0:0:1", "::", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(ProxySettings::IsLoopbackHost(host));
    }
    for (const char* host : {"example.com", "localhost.example.com", "128.0.0.1", "10.0.0.1", "::2",
                             "fe80::1", "::ffff:10.0.0.1", "mylocalhost"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(ProxySettings::IsLoopbackHost(host));
    }
}

TEST(ProxySettingsTest, NoProxyMatchesNamesDomainsAddressesAndRanges) {
    struct Case {
        const char* noProxy;
        const char* host;
        bool bypass;
    };
    const Case kCases[] = {
        {"example.com", "example.com", true},
        {"example.com", "sync.example.com", true},
        {"example.com", "badexample.com", false},
        {".example.com", "sync.example.com", true},
        {".example.com", "example.com", true},
        {"*.example.com", "sync.example.com", true},
        {"EXAMPLE.com", "Sync.Example.COM.", true},
        {"other.org, example.com", "example.com", true},
        {"other.org example.com", "example.com", true},
        {"example.com:8080", "example.com", true},
        {"*", "anything.net", true},
        {"10.0.0.0/8", "10.20.30.40", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"fd00::/8", "fd12::1", true},
        {"[fd00::1]:80", "fd00:0::1", true},
        {"10.0.0.0/8", "example.com", false},
        {"10.0.0.0/99", "10.0.0.1", false},
        {"", "example.com", false},
        {" , ,", "example.com", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host);
        const ProxySettings settings = ProxySettings::Parse("http://proxy.example:3128", c.noProxy);
        EXPECT_EQ(settings.Bypasses(c.host), c.bypass);
        EXPECT_EQ(settings.Route(c.host, 80).viaProxy, !c.bypass);
    }
}

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(ProxySettingsTest, ReadsTheEnvironmentPreferringLowerCase) {
    {
        ScopedEnv lower("http_proxy", "http://lower.example:1111");
        ScopedEnv upper("HTTP_PROXY", "http://upper.example:2222");
        ScopedEnv noLower("no_proxy", "skip.example");
        ScopedEnv noUpper("NO_PROXY", "other.example");
        const ProxySettings settings = ProxySettings::FromEnvironment();
        EXPECT_EQ(settings.Route("sync.example.com", 80).connectHost, "lower.example");
        EXPECT_FALSE(settings.Route("skip.example", 80).viaProxy);
        EXPECT_TRUE(settings.Route("other.example", 80).viaProxy);
    }
    {
        ScopedEnv lower("http_proxy", nullptr);
        ScopedEnv upper("HTTP_PROXY", "http://upper.example:2222");
        ScopedEnv noLower("no_proxy", nullptr);
        ScopedEnv noUpper("NO_PROXY", "other.example");
        const ProxySettings settings = ProxySettings::FromEnvironment();
        EXPECT_EQ(settings.Route("sync.example.com", 80).connectPort, 2222);
        EXPECT_FALSE(settings.Route("other.example", 80).viaProxy);
    }
    {
        ScopedEnv lower("http_proxy", nullptr);
        ScopedEnv upper("HTTP_PROXY", nullptr);
        EXPECT_FALSE(ProxySettings::FromEnvironment().Route("sync.example.com", 80).viaProxy);
    }
}

class HttpProxyTest : public ::testing::Test {
protected:
    platform::SocketHttpClient Client(const std::string& httpProxy, const std::string& noProxy = "") {
        platform::SocketHttpOptions options;
        options.connectTimeout = 10s;
        options.idleTimeout = 10s;
        options.proxy = ProxySettings::Parse(httpProxy, noProxy);
        return platform::SocketHttpClient(options);
    }

    // Posts "x" to server:port through client and reads the reply body.
    static std::string Post(platform::HttpClient& client, const std::string& server, std::uint16_t port) {
        auto session = client.OpenSession("Mozilla/4.0");
        auto file = session->GetHttpConnection(server, port)->OpenRequest("POST", "Data.htm", 0);
        file->SendRequest("x", 1);
        std::string body;
        char buffer[256];
        while (const std::size_t n = file->Read(buffer, sizeof buffer))
            body.append(buffer, n);
        return body;
    }

    ScriptedServer m_proxy;
};

TEST_F(HttpProxyTest, RemoteServerIsReachedThroughTheProxyWithAnAbsoluteTarget) {
    struct Case {
        const char* server;
        std::uint16_t port;
        const char* target;
        const char* host;
    };
    const Case kCases[] = {
        {"sync.example.com", 80, "http://sync.example.com/Data.htm", "sync.example.com"},
        {"sync.example.com", 8080, "http://sync.example.com:8080/Data.htm", "sync.example.com:8080"},
        {"192.0.2.10", 80, "http://192.0.2.10/Data.htm", "192.0.2.10"},
        {"2001:db8::1", 8080, "http://[2001:db8::1]:8080/Data.htm", "[2001:db8::1]:8080"},
    };
    auto client = Client("http://user:pass@" + m_proxy.Address());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.target);
        m_proxy.AddScript(Script::Reply(ScriptedServer::Response(200, "via proxy")));
        EXPECT_EQ(Post(client, c.server, c.port), "via proxy");
    }
    ASSERT_TRUE(m_proxy.WaitForRequests(std::size(kCases)));
    const auto requests = m_proxy.Requests();
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].target);
        EXPECT_EQ(requests[i].Bytes(),
                  std::string("POST ") + kCases[i].target + " HTTP/1.1\r\nHost: " + kCases[i].host +
                      "\r\nUser-Agent: Mozilla/4.0\r\nContent-Length: 1\r\n"
                      "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\nx");
    }
}

TEST_F(HttpProxyTest, LoopbackTargetsGoDirect) {
    ScriptedServer target;
    for (const char* server : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(server);
        target.AddScript(Script::Reply(ScriptedServer::Response(200, "direct")));
        auto client = Client(m_proxy.Address());
        EXPECT_EQ(Post(client, server, target.Port()), "direct");
    }
    ASSERT_TRUE(target.WaitForRequests(2));
    for (const auto& request : target.Requests())
        EXPECT_EQ(request.RequestLine(), "POST /Data.htm HTTP/1.1");
    EXPECT_TRUE(m_proxy.Connections().empty());
}

} // namespace
