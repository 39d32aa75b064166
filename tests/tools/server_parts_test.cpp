// Tests of the reference server's parts on their own: cipher, request blocks, credentials and
// leases, path checks, file times and the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tools/protocol_client.h"
#include "tools/velmora_server/account_book.h"
#include "tools/velmora_server/account_storage.h"
#include "tools/velmora_server/command_line.h"
#include "tools/velmora_server/request_decoder.h"
#include "tools/velmora_server/server_cipher.h"
#include "tools/velmora_server/upload_file.h"

namespace {

using namespace velmora_server;

// Spells each byte as two upper-case hex digits, high nibble first, so byte 0xBB becomes "BB" and
// the expected vectors below can be written as plain text.
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// Published RC4 vectors, run through the same key schedule and generator as the test's client.
std::string TextbookRc4(const std::string& key, std::string data) {
    // The state starts as the identity permutation of 0..255.
    unsigned char s[256];
    for (int k = 0; k < 256; ++k)
        s[k] = static_cast<unsigned char>(k);
    // Key schedule: the key repeats across all 256 positions (for "Key": K, e, y, K, e, y, ...),
    // and j accumulates modulo 256 through the & 0xff.
    for (int k = 0, j = 0; k < 256; ++k) {
        j = (j + s[k] + static_cast<unsigned char>(key[k % key.size()])) & 0xff;
        std::swap(s[k], s[j]);
    }
    // The generator starts from i = j = 0 and steps i before using it, so the first keystream byte
    // already comes from s[1]; the XOR makes the same call both encipher and decipher.
    for (int n = 0, i = 0, j = 0; n < static_cast<int>(data.size()); ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        data[n] = static_cast<char>(static_cast<unsigned char>(data[n]) ^ s[(s[i] + s[j]) & 0xff]);
    }
    return data;
}

// Checks the reference implementation itself first, so the tests below that compare the server's
// cipher with it rest on a known-good RC4.
TEST(ServerCipher, TextbookRc4MatchesPublishedVectors) {
    EXPECT_EQ(Hex(TextbookRc4("Key", "Plaintext")), "BBF316E8D940AF0AD3");
    EXPECT_EQ(Hex(TextbookRc4("Wiki", "pedia")), "1021BF0420");
    EXPECT_EQ(Hex(TextbookRc4("Secret", "Attack at dawn")), "459448701A190F4FA514250A38D4");
}

// The derived key, the test client's Rc4 and the server's CServerCipher must all give the same
// keystream. The cipher must also keep its position across Apply calls and go back to byte 0 on
// Reset.
TEST(ServerCipher, KeystreamIsRc4OfTheDerivedKeyAndPiecesContinueIt) {
    const auto key = CServerCipher::DeriveKey(kKeyBase);
    EXPECT_EQ(std::string(key.begin(), key.end()), "DPPXv");

    // n * 7 + 3 truncated to a byte runs through all 256 values in every 256 bytes, because 7 is
    // odd, so the input is not one repeated byte.
    std::string data(5000, '\0');
    for (std::size_t n = 0; n < data.size(); ++n)
        data[n] = static_cast<char>(n * 7 + 3);
    const std::string expected = TextbookRc4("DPPXv", data);
    EXPECT_EQ(servertest::Rc4(data), expected);

    CServerCipher cipher;
    std::string pieces = data;
    std::size_t offset = 0;
    // Pieces of 0, 1, 127, 1024, 3 and 2000 bytes cover 3155 bytes, with a zero-length call that
    // must not move the keystream; the last call takes the remaining 1845.
    for (const std::size_t size : {0u, 1u, 127u, 1024u, 3u, 2000u}) {
        cipher.Apply(pieces.data() + offset, size);
        offset += size;
    }
    cipher.Apply(pieces.data() + offset, pieces.size() - offset);
    EXPECT_EQ(pieces, expected);

    // After Reset the first 64 bytes must match the start of the keystream again, not carry on
    // from byte 5000.
    cipher.Reset();
    std::string again = data.substr(0, 64);
    cipher.Apply(again.data(), again.size());
    EXPECT_EQ(again, expected.substr(0, 64));
}

// The body is a 128-byte request block plus a 1040-byte file block (1024 path bytes and two 8-byte
// numbers), enciphered as one run, with plain content after it. Pieces of 128 and 129 bytes end
// exactly at or just past the first block.
TEST(RequestDecoder, DecodesEveryKindWhateverTheSizeOfThePieces) {
    const servertest::Credentials credentials{"me%40example.org", "p+w"};
    const std::string upload =
        servertest::Rc4(servertest::RequestBlock(3, 1040, credentials) +
                        servertest::FileBlock("a\\b.txt", 0x0123456789ABCDEFULL, 0x100000002ULL)) +
        "CONTENT";
    for (const std::size_t piece : {1u, 7u, 128u, 129u, 4096u}) {
        SCOPED_TRACE(piece);
        CRequestDecoder decoder;
        std::size_t taken = 0;
        // Feed returns how many bytes it consumed. The sum must be 128 + 1040 = 1168, so the
        // decoder stops at the end of the blocks and leaves the 7 content bytes to its caller,
        // also when it is fed one byte at a time after completing.
        for (std::size_t offset = 0; offset < upload.size(); offset += piece)
            taken += decoder.Feed(upload.data() + offset, std::min(piece, upload.size() - offset));
        ASSERT_EQ(decoder.GetState(), CRequestDecoder::State::Complete) << decoder.Error();
        EXPECT_EQ(taken, 1168u);
        const RequestHeader& header = decoder.Header();
        EXPECT_EQ(header.kind, RequestKind::Upload);
        EXPECT_EQ(header.revision, 3u);
        // The decoder hands the credentials on as sent; form decoding happens in the account book.
        EXPECT_EQ(header.user, "me%40example.org");
        EXPECT_EQ(header.password, "p+w");
        EXPECT_EQ(header.path, "a\\b.txt");
        // A time whose eight bytes all differ and a size above 4 GiB show that each 8-byte field
        // is read whole and in the right byte order.
        EXPECT_EQ(header.fileTime, 0x0123456789ABCDEFULL);
        EXPECT_EQ(header.fileSize, 0x100000002ULL);
    }
}

// Each case is a plain block enciphered from keystream byte 0 and fed in one call. The decoder
// must end Malformed, with an error that names the fault.
TEST(RequestDecoder, RefusesMalformedBlocks) {
    const servertest::Credentials credentials;
    // Long enough that RequestBlock leaves no NUL in the name or password field.
    const std::string fullUser(56, 'u');
    struct Case {
        const char* name;
        std::string plain;
        const char* error;
    };
    // Kinds 0 to 4 are accepted. As the cases show, login (0) takes no parameter block, download
    // (2) a 1024-byte path block and upload (3) the 1040-byte file block, and any other length is
    // refused.
    const Case cases[] = {
        {"wrong marker", servertest::RequestBlock(0, 0, credentials, 3, 0x77230822), "wrong marker"},
        {"kind out of range", servertest::RequestBlock(5, 0, credentials), "out of range"},
        {"login with a parameter block", servertest::RequestBlock(0, 1024, credentials), "parameter length"},
        {"download without one", servertest::RequestBlock(2, 0, credentials), "parameter length"},
        {"upload with a path block", servertest::RequestBlock(3, 1024, credentials), "parameter length"},
        {"user name without NUL", servertest::RequestBlock(1, 0, {fullUser, "x"}), "user name"},
        {"password without NUL", servertest::RequestBlock(1, 0, {"x", fullUser}), "password"},
        {"path without NUL", servertest::RequestBlock(4, 1024, credentials) + std::string(1024, 'p'), "path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRequestDecoder decoder;
        const std::string body = servertest::Rc4(c.plain);
        decoder.Feed(body.data(), body.size());
        EXPECT_EQ(decoder.GetState(), CRequestDecoder::State::Malformed);
        EXPECT_NE(decoder.Error().find(c.error), std::string::npos) << decoder.Error();
    }
}

// Authenticate form-decodes the user and password once, as a browser form encodes them ('+' is a
// space, %XX a byte, hex digits in either case). It then compares both whole with the stored
// account and returns the account name on a match.
TEST(AccountBook, ComparesFormDecodedCredentials) {
    // The 30 s lease time plays no part in authentication.
    const CAccountBook book({{"ann@example.org", "pa ss+word%"}, {"bob", ""}}, std::chrono::seconds(30));
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* account;
    };
    // In the last case "%25" decodes to '%' and gives "ann%40example.org", which names no account,
    // so decoding is never applied twice.
    const Case cases[] = {
        {"encoded as a browser does", "ann%40example.org", "pa+ss%2Bword%25", "ann@example.org"},
        {"lower-case escapes", "ann%40example.org", "pa%20ss%2bword%25", "ann@example.org"},
        {"wrong password", "ann%40example.org", "pa+ss%2Bword", nullptr},
        {"password prefix", "ann%40example.org", "pa", nullptr},
        {"unknown user", "eve", "", nullptr},
        {"empty password", "bob", "", "bob"},
        {"encoded name is not the name", "ann%2540example.org", "pa+ss%2Bword%25", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto account = book.Authenticate(c.user, c.password);
        // A null account marks a case that must be refused; value_or shows a refusal as
        // "<refused>" in the failure message.
        if (c.account)
            EXPECT_EQ(account.value_or("<refused>"), c.account);
        else
            EXPECT_FALSE(account.has_value());
    }
    // Escapes that are not '%' followed by two hex digits stay as they are. "%+" keeps the '%' and
    // turns the '+' into a space, and "%4" at the end is too short.
    EXPECT_EQ(CAccountBook::FormDecode("100%+%4"), "100% %4");
    // "%zz" and "%4g" hold non-hex digits and stay, while "%41" becomes 'A'.
    EXPECT_EQ(CAccountBook::FormDecode("%zz%4g%41"), "%zz%4gA");
}

// Gives the book a fake clock. The lambda reads m_now on each call, so At() moves time without any
// waiting.
class LeaseTest : public ::testing::Test {
protected:
    // Moves the fake clock to that many seconds after the start.
    void At(int seconds) {
        // Uses the same one-hour base as m_now's starting value, so At(0) is the starting time.
        m_now = CAccountBook::Clock::time_point{} + std::chrono::hours(1) + std::chrono::seconds(seconds);
    }

    CAccountBook::Clock::time_point m_now = CAccountBook::Clock::time_point{} + std::chrono::hours(1);
    // m_now is declared before m_book, so it is initialised before the book can first read the
    // clock.
    CAccountBook m_book{{{"ann", "x"}, {"bob", "y"}}, std::chrono::seconds(30), [this] { return m_now; }};
};

// TakeLease(account, machine) grants or refuses. With a 30 s lease, B is refused at 29 s and let
// in at exactly 30 s, which shows that the refusal at 29 s did not renew A's lease.
TEST_F(LeaseTest, AnotherMachineIsTurnedAwayUntilTheHolderIdlesOut) {
    EXPECT_TRUE(m_book.TakeLease("ann", "A"));
    At(29);
    EXPECT_FALSE(m_book.TakeLease("ann", "B"));
    EXPECT_TRUE(m_book.TakeLease("bob", "B")) << "leases are per account";
    At(30);
    EXPECT_TRUE(m_book.TakeLease("ann", "B"))
        << "30 s after the holder's last request; refusals renew nothing";
    EXPECT_EQ(m_book.BeginRequest("ann", "A"), nullptr) << "a former holder renews nothing";
}

// BeginRequest returns a token that holds the lease for as long as it lives. The 30 s idle time
// counts from its release at 200 s, so C is refused at 229 s and let in at 230 s.
TEST_F(LeaseTest, RequestsKeepTheLeaseAliveWhileTheyRun) {
    EXPECT_TRUE(m_book.TakeLease("ann", "A"));
    At(20);
    std::shared_ptr<void> download = m_book.BeginRequest("ann", "A");
    ASSERT_NE(download, nullptr);
    At(200);
    EXPECT_FALSE(m_book.TakeLease("ann", "B")) << "a long transfer is still the holder's cycle";
    download.reset();
    At(229);
    EXPECT_FALSE(m_book.TakeLease("ann", "C"));
    At(230);
    EXPECT_TRUE(m_book.TakeLease("ann", "C")) << "idle for 30 s after the transfer ended";
}

// Traced: A holds from 0 and B is refused at 5. At 10, A's next TakeLease is refused because B has
// waited, and it stays refused at 11 until B takes over at 15. A then waits at 20, so B's own next
// TakeLease at 25 is refused and A gets the turn at 30.
TEST_F(LeaseTest, TwoMachinesPollingTheSameAccountTakeTurns) {
    EXPECT_TRUE(m_book.TakeLease("ann", "A"));
    At(5);
    EXPECT_FALSE(m_book.TakeLease("ann", "B"));
    At(10);
    // The token is a temporary, so this request begins and ends at 10 s.
    EXPECT_TRUE(m_book.BeginRequest("ann", "A") != nullptr);
    EXPECT_FALSE(m_book.TakeLease("ann", "A")) << "A's previous cycle is over and B has waited";
    At(11);
    EXPECT_FALSE(m_book.TakeLease("ann", "A")) << "the turn is kept for B";
    At(15);
    EXPECT_TRUE(m_book.TakeLease("ann", "B"));
    At(20);
    EXPECT_FALSE(m_book.TakeLease("ann", "A"));
    At(25);
    EXPECT_FALSE(m_book.TakeLease("ann", "B"));
    At(30);
    EXPECT_TRUE(m_book.TakeLease("ann", "A"));

    // A machine turned away long ago is not owed a turn.
    At(31);
    // B's refusal at 31 s comes 35 s before A asks again at 66 s, and A keeps the lease; A's
    // request from 40 s to 65 s keeps it alive in between.
    EXPECT_FALSE(m_book.TakeLease("ann", "B"));
    At(40);
    std::shared_ptr<void> request = m_book.BeginRequest("ann", "A");
    At(65);
    request.reset();
    At(66);
    EXPECT_TRUE(m_book.TakeLease("ann", "A"));
}

// SplitRelativePath splits on backslashes and accepts a path only if every component is a plain
// name. An empty, "." or ".." part is refused, as is a slash, a double quote, a control character,
// a name like an upload temporary's, or a name over 255 bytes.
TEST(AccountStorage, SplitsOnlyPathsThatStayInsideTheAccount) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> components; // empty: refused
    };
    const Case cases[] = {
        {"one name", "a.txt", {"a.txt"}},
        {"nested", "a\\b c\\d;e.txt", {"a", "b c", "d;e.txt"}},
        {"colon is only a character here", "C:\\x", {"C:", "x"}},
        {"dots inside names", "..a\\b..", {"..a", "b.."}},
        {"empty", "", {}},
        {"parent", "..", {}},
        {"parent inside", "a\\..\\..\\x", {}},
        {"current", ".\\x", {}},
        {"absolute", "\\etc\\passwd", {}},
        {"empty component", "a\\\\b", {}},
        {"trailing separator", "a\\", {}},
        {"slash separator", "a/../../x", {}},
        {"slash absolute", "/etc/passwd", {}},
        {"double quote", "a\"b", {}},
        {"control character", "a\nb", {}},
        {"upload in progress", "a\\.velmora-upload-0011", {}},
        {"name too long", std::string(256, 'n'), {}},
        {"longest name", std::string(255, 'n'), {std::string(255, 'n')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> components;
        // The return value must say whether the case expects components; the parts are compared
        // only on success.
        EXPECT_EQ(CAccountStorage::SplitRelativePath(c.path, components), !c.components.empty());
        if (!c.components.empty()) {
            EXPECT_EQ(components, c.components);
        }
    }
}

// FileTimeToUnix turns 100-ns ticks since 1601 into seconds and nanoseconds since 1970, keeping
// the nanoseconds in 0..999999999. Times before 1970 therefore round the seconds down: one tick
// before the epoch is -1 s plus 999999900 ns.
TEST(UploadFile, ConvertsFileTimesAcrossTheEpoch) {
    struct Case {
        std::uint64_t fileTime;
        std::int64_t seconds;
        std::int64_t nanoseconds;
    };
    // 1234567 ticks are 123456700 ns. For the largest value, UINT64_MAX minus 116444736000000000
    // leaves 18330299337709551615 ticks, which is 1833029933770 s and 9551615 ticks, or 955161500
    // ns. That count exceeds the int64 range, so the conversion cannot begin by making the ticks
    // signed.
    const Case cases[] = {
        {116444736000000000ULL, 0, 0},
        {servertest::FileTimeOf(1609459200) + 1234567, 1609459200, 123456700},
        {116444736000000000ULL - 1, -1, 999999900},
        {0, -11644473600, 0},
        {UINT64_MAX, 1833029933770, 955161500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileTime);
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        CUploadFile::FileTimeToUnix(c.fileTime, seconds, nanoseconds);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(nanoseconds, c.nanoseconds);
    }
}

// Parse takes the arguments after the program name. --listen is host:port, with an IPv6 host in
// brackets. An option takes its value as the next argument or after '='. --account may repeat and
// is split at its first colon, so a password keeps any later colons and may be empty.
TEST(CommandLine, ReadsOptionsAndRefusesWhatItCannotUse) {
    const CCommandLine good =
        CCommandLine::Parse({"--listen", "127.0.0.1:0", "--data=/tmp/d", "--account", "ann@example.org:pa:ss",
                             "--account", "bob:", "--min-revision", "4", "--lease-seconds", "2"});
    ASSERT_EQ(good.GetAction(), CCommandLine::Action::Run) << good.Error();
    EXPECT_EQ(good.Config().host, "127.0.0.1");
    EXPECT_EQ(good.Config().port, 0);
    EXPECT_EQ(good.Config().dataDir, "/tmp/d");
    ASSERT_EQ(good.Config().accounts.size(), 2u);
    EXPECT_EQ(good.Config().accounts[0].name, "ann@example.org");
    EXPECT_EQ(good.Config().accounts[0].password, "pa:ss");
    EXPECT_EQ(good.Config().accounts[1].password, "");
    EXPECT_EQ(good.Config().minRevision, 4u);
    EXPECT_EQ(good.Config().leaseTime, std::chrono::seconds(2));

    const CCommandLine v6 =
        CCommandLine::Parse({"--listen", "[::1]:8080", "--data", "d", "--account", "a:b"});
    ASSERT_EQ(v6.GetAction(), CCommandLine::Action::Run) << v6.Error();
    EXPECT_EQ(v6.Config().host, "::1");
    EXPECT_EQ(v6.Config().port, 8080);

    // --help and --version win even when another argument is invalid, such as the listen address
    // "x".
    EXPECT_EQ(CCommandLine::Parse({"--listen", "x", "--help"}).GetAction(), CCommandLine::Action::Help);
    EXPECT_EQ(CCommandLine::Parse({"--version"}).GetAction(), CCommandLine::Action::Version);

    // Each of these is refused with a message: a missing --listen, --data or --account, a port
    // that is missing or outside 0..65535, an account without a colon, a name ".." or one holding
    // '/', a repeated name, a non-numeric revision, a zero lease, an unknown option and an option
    // with no value.
    const std::vector<std::vector<std::string>> bad = {
        {"--data", "d", "--account", "a:b"},
        {"--listen", "127.0.0.1:0", "--account", "a:b"},
        {"--listen", "127.0.0.1:0", "--data", "d"},
        {"--listen", "127.0.0.1", "--data", "d", "--account", "a:b"},
        {"--listen", "127.0.0.1:65536", "--data", "d", "--account", "a:b"},
        {"--listen", "127.0.0.1:-1", "--data", "d", "--account", "a:b"},
        {"--listen", "127.0.0.1:0", "--data", "d", "--account", "nopassword"},
        {"--listen", "127.0.0.1:0", "--data", "d", "--account", "..:x"},
        {"--listen", "127.0.0.1:0", "--data", "d", "--account", "a/b:x"},
        {"--listen", "127.0.0.1:0", "--data", "d", "--account", "a:x", "--account", "a:y"},
        {"--listen", "127.0.0.1:0", "--data", "d", "--account", "a:x", "--min-revision", "three"},
        {"--listen", "127.0.0.1:0", "--data", "d", "--account", "a:x", "--lease-seconds", "0"},
        {"--listen", "127.0.0.1:0", "--data", "d", "--account", "a:x", "--verbose"},
        {"--listen"},
    };
    for (const auto& arguments : bad) {
        const CCommandLine line = CCommandLine::Parse(arguments);
        EXPECT_EQ(line.GetAction(), CCommandLine::Action::Error) << ::testing::PrintToString(arguments);
        EXPECT_FALSE(line.Error().empty());
    }
}

} // namespace
