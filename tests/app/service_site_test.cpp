// The service's addresses: the site's pages and host, the server's host and port.
#include "app/service_site.h"
#include "tests/support/fake_environment.h"

#include <gtest/gtest.h>

namespace {

// Each server string is split into a host and a port. A port of 0, one above 65535, or one with a
// non-digit in it is not taken as a port: the whole string stays the host and the port is 80. A
// bracketed IPv6 address loses its brackets, so "[::1]:9000" gives "::1" and 9000.
TEST(ServiceSite, ServerAddressForms) {
    struct Case {
        const char* server;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 80},
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"sync.example", "sync.example", 80},
        {"[::1]:9000", "::1", 9000},
        {"host:0", "host:0", 80},
        {"host:99999", "host:99999", 80},
        {"host:12x", "host:12x", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const CServiceSite site("https://www.example", c.server);
        EXPECT_EQ(site.ServerHost(), c.host);
        EXPECT_EQ(site.ServerPort(), c.port);
    }
}

TEST(ServiceSite, PagesAndHost) {
    const CServiceSite site("https://www.velmora.example/", "h");
    EXPECT_EQ(site.PageUrl("/demo_5-6.aspx"), "https://www.velmora.example/demo_5-6.aspx");
    EXPECT_EQ(site.Host(), "www.velmora.example");
    EXPECT_EQ(CServiceSite("http://localhost:8443", "h").Host(), "localhost");
}

TEST(ServiceSite, EnvironmentOverridesTheBuiltInAddresses) {
    testsupport::FakeEnvironment environment;
    environment.Set("VELMORA_SITE", "https://staging.example");
    environment.Set("VELMORA_SERVER", "10.0.0.5:81");
    // FromEnvironment reads both addresses from the given environment, so the fake values replace
    // both built-in addresses.
    const CServiceSite site = CServiceSite::FromEnvironment(environment);
    EXPECT_EQ(site.Base(), "https://staging.example");
    EXPECT_EQ(site.ServerHost(), "10.0.0.5");
    EXPECT_EQ(site.ServerPort(), 81);
}

} // namespace
