// velmora-server as the client meets it: raw HTTP to the built binary, every request kind, the
// refusals, and the files it leaves in its data folder, also after it was killed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/protocol_client.h"

namespace {

using namespace servertest;
using testsupport::ServerFixture;
using testsupport::ServerFixtureOptions;
namespace fs = std::filesystem;

// The account and password that a default ServerFixture serves, as the tests below rely on.
const Credentials kUser{"user", "secret"};

// Every path below a folder, folders marked with a trailing slash.
std::set<std::string> Tree(const std::string& folder) {
    // recursive_directory_iterator does not descend into symbolic links to folders, so such a link
    // shows as a single entry. is_directory follows the link, so a link to a folder gets the
    // trailing slash too.
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).string();
        entries.insert(entry.is_directory() ? relative + "/" : relative);
    }
    return entries;
}

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders, writes the content, then sets both the access and the modification
// time to mtime seconds. The ASSERT_EQ ends only this helper, not the calling test.
void WriteFile(const std::string& path, const std::string& content, std::int64_t mtime) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the write is finished
    // before utimes sets the times.
    std::ofstream(path, std::ios::binary) << content;
    const timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// The same seed gives the same bytes on every run; each byte is the low 8 bits of one 32-bit
// output.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Fetches and unframes the index. A wrong status or bad framing is recorded as a non-fatal
// failure, and the payload is returned anyway.
std::string IndexOf(const ServerFixture& server, const Credentials& credentials = kUser) {
    const HttpReply reply = Post(server.Port(), IndexBody(credentials));
    EXPECT_EQ(reply.status, 200);
    std::string payload;
    EXPECT_TRUE(Unframe(reply.body, payload));
    return payload;
}

TEST(VelmoraServer, FixtureStartsOnAFreePortAndStopsCleanly) {
    ServerFixture server;
    EXPECT_NE(server.Port(), 0);
    EXPECT_EQ(server.Address(), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_TRUE(fs::is_directory(server.AccountDir("user")));
    EXPECT_EQ(Post(server.Port(), LoginBody(kUser)).body, "Yay");
    // Stop's result tells whether the server ended with status 0.
    EXPECT_TRUE(server.Stop()) << "SIGTERM ends the server with status 0";
    // RawConnection's constructor throws when nothing accepts the connection.
    EXPECT_THROW(RawConnection(server.Port()), std::runtime_error) << "nothing listens after Stop";
}

// The fixture's constructor throws runtime_error when the server refuses to start, and its message
// carries the server's complaint naming the bad option.
TEST(VelmoraServer, FixtureReportsAServerThatCannotStart) {
    ServerFixtureOptions options;
    options.extraArguments = {"--min-revision", "not-a-number"};
    try {
        ServerFixture server(options);
        // Reached only if the constructor returned normally.
        FAIL() << "the fixture started a server that refused its command line";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("--min-revision"), std::string::npos) << e.what();
    }
}

// Login answers in the body: "Yay" accepts, "Nay" refuses the credentials, and "Upg" asks for a
// newer client, decided before the credentials. The server form-decodes what it receives, so "%2B"
// is a plus, "+" and "%20" are spaces, and "%25" is '%'.
TEST(VelmoraServer, LoginVerdicts) {
    ServerFixture server({{"user", "secret"}, {"ann@example.org", "p+ss w%rd"}});
    struct Case {
        const char* name;
        Credentials credentials;
        std::uint32_t revision;
        const char* verdict;
    };
    const Case cases[] = {
        {"accepted", kUser, 3, "Yay"},
        {"newer revision accepted", kUser, 4, "Yay"},
        {"wrong password", {"user", "Secret"}, 3, "Nay"},
        {"unknown user", {"nobody", "secret"}, 3, "Nay"},
        {"empty credentials", {"", ""}, 3, "Nay"},
        {"out of date wins over wrong credentials", {"user", "wrong"}, 2, "Upg"},
        {"out of date", kUser, 2, "Upg"},
        {"form-encoded e-mail and password", {"ann%40example.org", "p%2Bss+w%25rd"}, 3, "Yay"},
        {"the name sent unencoded decodes to itself", {"ann@example.org", "p%2Bss%20w%25rd"}, 3, "Yay"},
        {"'+' in the password is a space, not a plus", {"ann%40example.org", "p+ss+w%25rd"}, 3, "Nay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = Post(server.Port(), LoginBody(c.credentials, c.revision));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.verdict);
    }
    // The log must hold none of the passwords in either form, yet it must name the account in its
    // decoded form.
    const std::string log = server.Log();
    for (const char* secret : {"secret", "Secret", "p+ss", "p%2Bss", "w%25rd"})
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a password: " << secret;
    EXPECT_NE(log.find("login account=\"ann@example.org\""), std::string::npos) << log;
}

// With --min-revision 4, a revision-3 client is told to upgrade and gets 403 for its other
// requests.
TEST(VelmoraServer, MinimumRevisionComesFromTheCommandLine) {
    ServerFixtureOptions options;
    options.extraArguments = {"--min-revision", "4"};
    ServerFixture server(options);
    EXPECT_EQ(Post(server.Port(), LoginBody(kUser, 3)).body, "Upg");
    EXPECT_EQ(Post(server.Port(), LoginBody(kUser, 4)).body, "Yay");
    EXPECT_EQ(Post(server.Port(), IndexBody(kUser)).status, 403) << "an out-of-date client gets no index";
}

TEST(VelmoraServer, AnotherMachineConflictsWhileTheAccountIsInUse) {
    ServerFixtureOptions options;
    options.accounts = {{"user", "secret"}, {"other", "pw"}};
    options.extraArguments = {"--lease-seconds", "2"};
    ServerFixture server(options);
    const std::string first = "127.0.0.1";
    const std::string second = "127.0.0.2";

    // The first login takes the lease. The second machine is then refused with "Conflict", but
    // only after its credentials were found good.
    EXPECT_EQ(Post(server.Port(), LoginBody(kUser), first).body, "Yay");
    EXPECT_EQ(Post(server.Port(), LoginBody(kUser), second).body, "Conflict");
    EXPECT_EQ(Post(server.Port(), LoginBody({"user", "wrong"}), second).body, "Nay")
        << "credentials are judged before the lease";
    EXPECT_EQ(Post(server.Port(), LoginBody({"other", "pw"}), second).body, "Yay")
        << "leases are per account";
    EXPECT_EQ(Post(server.Port(), IndexBody(kUser), second).status, 200) << "only the login answers Conflict";

    // The first machine's next cycle yields to the one that was turned away.
    EXPECT_EQ(Post(server.Port(), LoginBody(kUser), first).body, "Conflict");
    // The second machine had been turned away, so the holder's next login yields. The second
    // machine takes over, and now the first is the one waiting.
    EXPECT_EQ(Post(server.Port(), LoginBody(kUser), second).body, "Yay");
    EXPECT_EQ(Post(server.Port(), LoginBody(kUser), first).body, "Conflict");

    // The holder goes quiet: the other machine gets in once the lease has idled out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first machine polls every 100 ms until the second machine's lease idles out, for at most
    // 20 s. The assignment in the condition keeps the last verdict for the check below.
    std::string verdict;
    while ((verdict = Post(server.Port(), LoginBody(kUser), first).body) == "Conflict" &&
           std::chrono::steady_clock::now() < deadline) {
        ::usleep(100000);
    }
    EXPECT_EQ(verdict, "Yay");
}

// Each malformed body must get 400. Afterwards the data folder holds only the account folder, the
// index is empty, and a good upload still succeeds.
TEST(VelmoraServer, MalformedRequestsAreRefusedAndChangeNothing) {
    ServerFixture server;
    const std::string content = "payload";
    // goodUpload is the base of the too-short and too-long cases, and also the final proof that
    // the server still works.
    const std::string goodUpload = UploadBody(kUser, "new.txt", content, FileTimeOf(1600000000));
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::size_t> contentLength;
    };
    // A login block is 128 bytes and an upload's blocks are 1168. The last case enciphers a login
    // block with the keystream from byte 1168 on, so the server must decipher every request body
    // from keystream byte 0.
    const Case cases[] = {
        {"empty body", "", {}},
        {"body shorter than the request block", LoginBody(kUser).substr(0, 100), {}},
        {"login with trailing bytes", LoginBody(kUser) + "x", {}},
        {"wrong marker", Rc4(RequestBlock(0, 0, kUser, 3, 0x21082377)), {}},
        {"kind out of range", Rc4(RequestBlock(5, 0, kUser)), {}},
        {"negative kind", Rc4(RequestBlock(0xFFFFFFFF, 0, kUser)), {}},
        {"parameter length of another kind",
         Rc4(RequestBlock(2, 1040, kUser) + FileBlock("new.txt", 0, 0)),
         {}},
        {"user name without NUL", Rc4(RequestBlock(1, 0, {std::string(56, 'u'), "secret"})), {}},
        {"password without NUL", Rc4(RequestBlock(1, 0, {"user", std::string(56, 's')})), {}},
        {"path without NUL",
         Rc4(RequestBlock(3, 1040, kUser) + std::string(1024, 'p') + std::string(16, '\0')),
         {}},
        {"download missing its path block", Rc4(RequestBlock(2, 1024, kUser)), {}},
        {"upload shorter than announced", goodUpload.substr(0, goodUpload.size() - 1), {}},
        {"upload longer than announced", goodUpload + "x", {}},
        {"upload block announcing more than the body holds",
         Rc4(RequestBlock(3, 1040, kUser) + FileBlock("new.txt", 0, 100)) + Rc4(std::string(10, 'x')),
         {}},
        {"request block enciphered from the middle of the keystream",
         Rc4(RequestBlock(3, 1040, kUser) + FileBlock("new.txt", 0, 0) + RequestBlock(1, 0, kUser))
             .substr(1168),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Post announces the body's real length, so each fault lies in the body itself.
        EXPECT_EQ(Post(server.Port(), c.body).status, 400);
    }
    // Nothing was created for any of the refused uploads.
    EXPECT_TRUE(Tree(server.DataDir()) == std::set<std::string>{"user/"}) << "nothing was stored";
    EXPECT_EQ(IndexOf(server), "");
    EXPECT_EQ(Post(server.Port(), goodUpload).status, 200) << "the server still works";
}

// Any request but a login gets 403 with bad credentials or an unknown account. The reply must not
// carry the file's content, and the file must stay.
TEST(VelmoraServer, WrongCredentialsAreForbiddenForEveryOtherKind) {
    ServerFixture server;
    WriteFile(server.AccountDir("user") + "/keep.txt", "kept", 1600000000);
    const Credentials wrong{"user", "guess"};
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"index", IndexBody(wrong)},
        {"download", DownloadBody(wrong, "keep.txt")},
        {"upload", UploadBody(wrong, "new.txt", "x", FileTimeOf(1600000000))},
        {"delete", DeleteBody(wrong, "keep.txt")},
        {"unknown account", DeleteBody({"eve", "secret"}, "keep.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = Post(server.Port(), c.body);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body.find("kept"), std::string::npos);
    }
    EXPECT_TRUE(Tree(server.DataDir()) == (std::set<std::string>{"user/", "user/keep.txt"}));
}

// The index lists regular files only, with paths in backslash form: each line is a quoted path,
// then the modification time in seconds and the size. An empty folder, symbolic links to a file or
// a folder, an upload temporary, and names holding a double quote or a backslash are all left out.
TEST(VelmoraServer, IndexListsEveryFileItCanCarryInAFramedEncipheredReply) {
    ServerFixture server;
    EXPECT_EQ(IndexOf(server), "") << "an empty account has an empty index";
    const HttpReply empty = Post(server.Port(), IndexBody(kUser));
    // Even an empty index keeps its plain-text framing: a Content-Length line of 0 and a blank
    // line, with no payload.
    EXPECT_EQ(empty.body, "Content-Length: 0\r\n\r\n");

    const std::string account = server.AccountDir("user");
    WriteFile(account + "/b.txt", "12345", 1600000000);
    WriteFile(account + "/a dir/nested/deep.bin", std::string(3000, '\0'), 1234567890);
    WriteFile(account + "/a dir/z;semi.txt", "", 1);
    WriteFile(account + "/has\"quote.txt", "x", 1600000000);
    WriteFile(account + "/back\\slash.txt", "x", 1600000000);
    fs::create_directories(account + "/empty folder");
    fs::create_symlink("/etc/passwd", account + "/link-to-outside");
    fs::create_directory_symlink("/etc", account + "/folder-link");
    WriteFile(account + "/.velmora-upload-0123456789abcdef", "partial", 1600000000);

    const HttpReply reply = Post(server.Port(), IndexBody(kUser));
    ASSERT_EQ(reply.status, 200);
    std::string payload;
    ASSERT_TRUE(Unframe(reply.body, payload));
    // Here the lines come in byte order of their paths, so "a dir\..." comes before "b.txt".
    EXPECT_EQ(payload, "\"a dir\\nested\\deep.bin\";1234567890,3000\n"
                       "\"a dir\\z;semi.txt\";1,0\n"
                       "\"b.txt\";1600000000,5\n");
    // The log names a left-out file and writes its double quote as \x22.
    EXPECT_NE(server.Log().find("left out has\\x22quote.txt"), std::string::npos) << server.Log();
}

// Each upload must land at its path with backslashes turned into slashes, with the same bytes and
// the given modification time, and must download back unchanged. A second upload to the same path
// replaces the file.
TEST(VelmoraServer, UploadIndexDownloadRoundTrip) {
    ServerFixture server;
    std::string allBytes;
    for (int n = 0; n < 256; ++n)
        allBytes += static_cast<char>(n);
    struct Case {
        const char* name;
        std::string path;
        std::string content;
        std::int64_t mtime;
    };
    // The cases are 512 bytes holding every value twice, 3 MiB plus 17 bytes (3145745) into three
    // new folders, and 1025 bytes, one more than 1024.
    const Case cases[] = {
        {"empty file", "empty.txt", "", 1000000000},
        {"every byte value, NULs included", "bin\\all bytes.bin", allBytes + allBytes, 1600000001},
        {"a few MiB, into new folders", "big\\one\\two\\payload.dat", RandomBytes(3 * 1024 * 1024 + 17, 7),
         1700000000},
        {"one byte past a piece", "piece.bin", RandomBytes(1025, 9), 1500000000},
    };
    std::string expectedIndex;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply stored =
            Post(server.Port(), UploadBody(kUser, c.path, c.content, FileTimeOf(c.mtime)));
        ASSERT_EQ(stored.status, 200);

        std::string onDisk = c.path;
        std::replace(onDisk.begin(), onDisk.end(), '\\', '/');
        const std::string file = server.AccountDir("user") + "/" + onDisk;
        EXPECT_TRUE(ReadFile(file) == c.content) << "stored content differs";
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // FileTimeOf gives whole seconds, so st_mtime must equal mtime exactly.
        EXPECT_EQ(info.st_mtime, c.mtime);

        const HttpReply fetched = Post(server.Port(), DownloadBody(kUser, c.path));
        ASSERT_EQ(fetched.status, 200);
        std::string payload;
        ASSERT_TRUE(Unframe(fetched.body, payload));
        EXPECT_TRUE(payload == c.content) << "downloaded content differs";
    }
    // The index, in byte order of the paths, reports each size as stored.
    EXPECT_EQ(IndexOf(server), "\"big\\one\\two\\payload.dat\";1700000000,3145745\n"
                               "\"bin\\all bytes.bin\";1600000001,512\n"
                               "\"empty.txt\";1000000000,0\n"
                               "\"piece.bin\";1500000000,1025\n");

    // A second upload of a path replaces the file.
    ASSERT_EQ(Post(server.Port(), UploadBody(kUser, "piece.bin", "short", FileTimeOf(1500000099))).status,
              200);
    std::string payload;
    ASSERT_TRUE(Unframe(Post(server.Port(), DownloadBody(kUser, "piece.bin")).body, payload));
    EXPECT_EQ(payload, "short");
    EXPECT_NE(IndexOf(server).find("\"piece.bin\";1500000099,5\n"), std::string::npos);
}

// A missing file, a folder, a symbolic link (even to a readable file), and paths through a missing
// folder all give 404 rather than content.
TEST(VelmoraServer, DownloadOfWhatIsNotAFileIsNotFound) {
    ServerFixture server;
    const std::string account = server.AccountDir("user");
    fs::create_directories(account + "/folder");
    fs::create_symlink("/etc/hostname", account + "/link");
    for (const char* path : {"missing.txt", "folder", "link", "folder\\missing", "missing\\x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Post(server.Port(), DownloadBody(kUser, path)).status, 404);
    }
}

// SendPost announces the whole body but sends only the blocks and 100000 content bytes; leaving
// the scope closes the connection.
TEST(VelmoraServer, InterruptedUploadLeavesNothingBehind) {
    ServerFixture server;
    const std::string content = RandomBytes(200000, 3);
    const std::string body = UploadBody(kUser, "new folder\\inner\\cut.bin", content, FileTimeOf(1600000000));
    {
        RawConnection connection(server.Port());
        connection.SendPost(body.substr(0, 1168 + 100000), body.size());
    } // the client goes away half-way
    // The aborted upload is logged with status 400; the checks below hold only once the server has
    // handled the cut connection.
    ASSERT_TRUE(server.WaitForLog("upload account=\"user\" path=\"new folder\\inner\\cut.bin\" status=400"))
        << server.Log();
    // The folders "new folder" and "inner" were made for this upload, and they go along with the
    // partial file.
    EXPECT_TRUE(Tree(server.DataDir()) == std::set<std::string>{"user/"})
        << "neither the partial file nor the folders made for it stay";

    // Into a folder that already exists, which stays.
    fs::create_directories(server.AccountDir("user") + "/kept");
    {
        RawConnection connection(server.Port());
        const std::string inKept = UploadBody(kUser, "kept\\cut.bin", content, FileTimeOf(1600000000));
        connection.SendPost(inKept.substr(0, 1168 + 5000), inKept.size());
    }
    ASSERT_TRUE(server.WaitForLog("path=\"kept\\cut.bin\" status=400")) << server.Log();
    // A folder that existed before the upload stays, though empty.
    EXPECT_TRUE(Tree(server.DataDir()) == (std::set<std::string>{"user/", "user/kept/"}));
}

// Each path here climbs out, is absolute, uses slashes, is empty, or holds a forbidden character
// or an upload temporary's name. Every one must get 400 for download, upload and delete alike, and
// the data folder must stay as it was.
TEST(VelmoraServer, PathsThatWouldLeaveTheAccountAreRefused) {
    ServerFixture server({{"user", "secret"}, {"other", "pw"}});
    WriteFile(server.AccountDir("other") + "/private.txt", "other's", 1600000000);
    WriteFile(server.DataDir() + "/top.txt", "top", 1600000000);
    const std::set<std::string> before = Tree(server.DataDir());

    const char* paths[] = {
        "..\\other\\private.txt",
        "..\\top.txt",
        "a\\..\\..\\top.txt",
        "\\top.txt",
        "..",
        ".",
        "",
        "a\\\\b",
        "a\\",
        "../top.txt",
        "/etc/passwd",
        "C:/x",
        "a\"b",
        "a\tb",
        ".velmora-upload-0000000000000000",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Post(server.Port(), DownloadBody(kUser, path)).status, 400);
        EXPECT_EQ(Post(server.Port(), UploadBody(kUser, path, "intruder", FileTimeOf(1))).status, 400);
        EXPECT_EQ(Post(server.Port(), DeleteBody(kUser, path)).status, 400);
    }
    EXPECT_TRUE(Tree(server.DataDir()) == before);
    EXPECT_EQ(ReadFile(server.AccountDir("other") + "/private.txt"), "other's");

    // A symbolic link inside the account does not lead out of it either.
    fs::create_directory_symlink(server.AccountDir("other"), server.AccountDir("user") + "/escape");
    // Through a link to another account's folder, a download finds nothing (404) and an upload is
    // refused (409). A delete answers 200, as for a missing file, while the other account's file
    // stays.
    EXPECT_EQ(Post(server.Port(), DownloadBody(kUser, "escape\\private.txt")).status, 404);
    EXPECT_EQ(Post(server.Port(), UploadBody(kUser, "escape\\new.txt", "x", FileTimeOf(1))).status, 409);
    EXPECT_EQ(Post(server.Port(), DeleteBody(kUser, "escape\\private.txt")).status, 200);
    EXPECT_EQ(ReadFile(server.AccountDir("other") + "/private.txt"), "other's");
    EXPECT_FALSE(fs::exists(server.AccountDir("other") + "/new.txt"));
}

// Deleting a file also removes the folders it leaves empty, up to but not including the account's
// own folder. A folder that was already empty and unrelated stays.
TEST(VelmoraServer, DeleteRemovesTheFileAndTheFoldersItEmpties) {
    ServerFixture server;
    const std::string account = server.AccountDir("user");
    WriteFile(account + "/a/b/c/gone.txt", "x", 1600000000);
    WriteFile(account + "/a/stays.txt", "y", 1600000000);
    fs::create_directories(account + "/folder");

    EXPECT_EQ(Post(server.Port(), DeleteBody(kUser, "a\\b\\c\\gone.txt")).status, 200);
    EXPECT_TRUE(Tree(server.DataDir()) ==
                (std::set<std::string>{"user/", "user/a/", "user/a/stays.txt", "user/folder/"}));
    EXPECT_EQ(IndexOf(server), "\"a\\stays.txt\";1600000000,1\n");

    // Deleting what is not there succeeds with 200, while deleting a folder is a conflict (409).
    EXPECT_EQ(Post(server.Port(), DeleteBody(kUser, "a\\b\\c\\gone.txt")).status, 200) << "already gone";
    EXPECT_EQ(Post(server.Port(), DeleteBody(kUser, "never\\was.txt")).status, 200);
    EXPECT_EQ(Post(server.Port(), DeleteBody(kUser, "folder")).status, 409) << "a folder is not a file";

    EXPECT_EQ(Post(server.Port(), DeleteBody(kUser, "a\\stays.txt")).status, 200);
    EXPECT_TRUE(Tree(server.DataDir()) == (std::set<std::string>{"user/", "user/folder/"}))
        << "the account's own folder stays";
}

TEST(VelmoraServer, ConcurrentUploadsAndDeletesInOneFolderAllSucceed) {
    // Deleting the last file of a folder removes the folder; an upload into it at the same time must
    // neither fail nor be lost.
    ServerFixture server;
    // Each of 4 threads runs 60 rounds of upload, download and delete on its own file in one
    // shared folder. A delete that empties the folder therefore races the other threads' uploads
    // into it.
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::vector<std::thread> threads;
    // One slot per thread: each thread writes only its own slot, and the main thread reads the
    // slots only after join.
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&server, &failures, t] {
            // A thread stops at its first failure, so its slot keeps that first error.
            for (int n = 0; n < kRounds && failures[t].empty(); ++n) {
                const std::string path =
                    "shared\\deep\\t" + std::to_string(t) + "_" + std::to_string(n) + ".txt";
                // A server that died (a crash, a sanitizer's report) fails the test with its log rather
                // than ending the test program through an exception that left the thread.
                try {
                    const int stored =
                        Post(server.Port(), UploadBody(kUser, path, path, FileTimeOf(1600000000))).status;
                    std::string payload;
                    const HttpReply fetched = Post(server.Port(), DownloadBody(kUser, path));
                    const bool same =
                        fetched.status == 200 && Unframe(fetched.body, payload) && payload == path;
                    const int deleted = Post(server.Port(), DeleteBody(kUser, path)).status;
                    if (stored != 200 || !same || deleted != 200)
                        failures[t] = path + ": upload " + std::to_string(stored) + ", download " +
                                      std::to_string(fetched.status) + ", delete " + std::to_string(deleted);
                } catch (const std::exception& e) {
                    failures[t] = path + ": " + e.what();
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    // After the last delete, the shared folders are gone too.
    EXPECT_TRUE(Tree(server.DataDir()) == std::set<std::string>{"user/"});
}

// With keepAlive each request leaves the connection open, and the replies are read one after
// another from the same stream.
TEST(VelmoraServer, SeveralRequestsOnOneKeptConnection) {
    ServerFixture server;
    RawConnection connection(server.Port());
    connection.SendPost(LoginBody(kUser), std::nullopt, true);
    EXPECT_EQ(connection.ReadReply().body, "Yay");
    connection.SendPost(UploadBody(kUser, "k.txt", "kept alive", FileTimeOf(1600000000)), std::nullopt, true);
    EXPECT_EQ(connection.ReadReply().status, 200);
    connection.SendPost(DownloadBody(kUser, "k.txt"), std::nullopt, true);
    const HttpReply fetched = connection.ReadReply();
    std::string payload;
    ASSERT_TRUE(Unframe(fetched.body, payload));
    EXPECT_EQ(payload, "kept alive");
    // Trailing bytes after a login block get 400, and the next request on the same connection is
    // still served.
    connection.SendPost(LoginBody(kUser) + "junk", std::nullopt, true);
    EXPECT_EQ(connection.ReadReply().status, 400);
    connection.SendPost(IndexBody(kUser), std::nullopt, true);
    EXPECT_EQ(connection.ReadReply().status, 200) << "a refused request leaves the connection usable";
}

// A request target is accepted with a leading slash, without one, in absolute form and with a
// query. A GET is not served, and a POST to another path gets 404 and a log line with an empty
// account.
TEST(VelmoraServer, OnlyPostsToDataHtmAreServed) {
    ServerFixture server;
    const std::string login = LoginBody(kUser);
    for (const char* target : {"/Data.htm", "Data.htm", "http://127.0.0.1/Data.htm", "/Data.htm?x=1"}) {
        SCOPED_TRACE(target);
        RawConnection connection(server.Port());
        // Content-Length 128 is exactly one login block.
        connection.SendRaw(
            std::string("POST ") + target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 128\r\n\r\n" + login);
        EXPECT_EQ(connection.ReadReply().body, "Yay");
    }
    RawConnection get(server.Port());
    get.SendRaw("GET /Data.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(get.ReadReply().status, 200);
    RawConnection other(server.Port());
    other.SendRaw(
        "POST /Other.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 128\r\n\r\n" +
        login);
    EXPECT_EQ(other.ReadReply().status, 404);
    EXPECT_TRUE(server.WaitForLog("POST account=\"\" path=\"/Other.htm\" status=404")) << server.Log();
}

// The names of upload temporaries in a folder.
std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".velmora-upload-", 0) == 0)
            names.push_back(name);
    }
    return names;
}

// A server killed with SIGKILL leaves its upload temporary behind. A restarted server on the same
// data folder must remove it, log how many it removed, keep it out of the index, and accept the
// same upload whole.
TEST(VelmoraServer, UploadTemporaryThatAKillLeftIsGoneOnceTheServerRestarts) {
    testsupport::TempDir data;
    ServerFixtureOptions options;
    // Passing --data makes both servers use this one folder, which belongs to the test and
    // outlives the first server.
    options.extraArguments = {"--data", data.Path()};
    const std::string folder = data.Join("user/deep/er");
    const std::string content = RandomBytes(200000, 5);
    const std::string body = UploadBody(kUser, "deep\\er\\cut.bin", content, FileTimeOf(1600000000));

    // The fixture's server is killed (SIGKILL) when the thread that started it ends: it gets no chance
    // to clean up after the upload it is in the middle of.
    std::unique_ptr<ServerFixture> killed;
    std::unique_ptr<RawConnection> upload;
    // The port is kept outside the thread for the probes made after the thread ends.
    std::uint16_t port = 0;
    std::thread([&] {
        killed = std::make_unique<ServerFixture>(options);
        port = killed->Port();
        upload = std::make_unique<RawConnection>(port);
        // Sends the blocks and 100000 content bytes while announcing the whole length, which
        // leaves the server in the middle of the upload.
        upload->SendPost(body.substr(0, 1168 + 100000), body.size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits up to 30 s for the temporary to appear, so the kill comes after the upload has
        // begun writing.
        while (Temporaries(folder).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }).join();
    ASSERT_EQ(Temporaries(folder).size(), 1u) << "the upload had begun when the server was killed";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool gone = false;
    // Connecting succeeds while the killed server still listens; the first refused connection,
    // seen as a runtime_error, ends the wait.
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        try {
            RawConnection probe(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (const std::runtime_error&) {
            gone = true;
        }
    }
    ASSERT_TRUE(gone) << "the server still listens";
    // The client end of the upload closes only after the server is gone, so the server never sees
    // the upload end.
    upload.reset();
    // Stop reports false for a server that a signal ended.
    EXPECT_FALSE(killed->Stop()) << "the server ended by a signal";
    ASSERT_EQ(Temporaries(folder).size(), 1u) << "the kill left the partial upload behind";

    ServerFixture restarted(options);
    EXPECT_TRUE(Temporaries(folder).empty());
    EXPECT_NE(restarted.Log().find("account user: removed 1 unfinished upload of an earlier run"),
              std::string::npos)
        << restarted.Log();
    EXPECT_EQ(IndexOf(restarted), "");
    // Sending the whole body shows that the path is free again, and it yields the full content.
    ASSERT_EQ(Post(restarted.Port(), body).status, 200) << "the path takes a whole upload again";
    EXPECT_EQ(ReadFile(folder + "/cut.bin"), content);
    EXPECT_TRUE(Temporaries(folder).empty());
}

// At start the server removes regular files named ".velmora-upload-" plus 16 lower-case hex
// digits, at any depth within account folders, and nothing else. Other names, files outside
// accounts, anything reached through a link, a symbolic link with such a name and a folder with
// such a name all stay.
TEST(VelmoraServer, StartRemovesItsOwnUploadTemporariesAndNothingElse) {
    testsupport::TempDir data;
    const std::string ours = ".velmora-upload-0123456789abcdef";
    // Every account, at any depth the server uploads to.
    const std::vector<std::string> removed = {
        "user/" + ours,
        "user/a/.velmora-upload-fedcba9876543210",
        "user/a/b/c/" + ours,
        "other/" + ours,
    };
    struct Case {
        const char* name;
        std::string path;
    };
    const Case kept[] = {
        {"upper-case digits", "user/.velmora-upload-0123456789ABCDEF"},
        {"too few digits", "user/.velmora-upload-0123456789abcde"},
        {"too many digits", "user/.velmora-upload-0123456789abcdef0"},
        {"not hexadecimal", "user/.velmora-upload-0123456789abcdeg"},
        {"something after the digits", "user/a/" + ours + ".txt"},
        {"the name inside another", "user/a/notes" + ours},
        {"not in an account's folder", ours},
        {"beyond a link to a folder", "outside/" + ours},
        {"an ordinary file", "user/a/b/c/keep.txt"},
    };
    for (const std::string& path : removed)
        WriteFile(data.Join(path), "partial", 1600000000);
    for (const Case& c : kept)
        WriteFile(data.Join(c.path), c.name, 1600000000);
    // "outside" is not an account; this link makes its temporary reachable from inside user/.
    fs::create_directory_symlink(data.Join("outside"), data.Join("user/linked"));
    // A link named like a temporary, pointing at a real one.
    fs::create_symlink(data.Join("outside/" + ours), data.Join("user/a/.velmora-upload-1111111111111111"));
    fs::create_directories(data.Join("user/.velmora-upload-2222222222222222"));
    // Tree does not enter user/linked, so the temporary in "outside" appears once, under outside/.
    std::set<std::string> expected = Tree(data.Path());
    for (const std::string& path : removed)
        expected.erase(path);

    ServerFixtureOptions options;
    options.accounts = {{"user", "secret"}, {"other", "pw"}};
    options.extraArguments = {"--data", data.Path()};
    ServerFixture server(options);
    const std::set<std::string> after = Tree(data.Path());
    for (const std::string& path : removed)
        EXPECT_EQ(after.count(path), 0u) << path;
    for (const Case& c : kept) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after.count(c.path), 1u) << c.path;
    }
    // Beyond the named cases, the whole tree must match: only the four temporaries were removed.
    EXPECT_TRUE(after == expected) << "a link, a folder of that name and everything else stay";
}

} // namespace
