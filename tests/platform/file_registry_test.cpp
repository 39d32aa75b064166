// The settings file on a real file system: the registry's query contract (shared with the in-memory
// fake), the file format, atomic saves, permissions, and files that are damaged or in the way.
#include "platform/linux/file_registry.h"
#include "tests/support/memory_registry.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using QueryResult = platform::Registry::QueryResult;
namespace fs = std::filesystem;

constexpr std::uint32_t kBufferSize = 260; // what the client offers for every value

struct Answer {
    QueryResult result;
    std::uint32_t size;
    std::string text;
};

Answer Ask(const platform::Registry& registry, const std::string& name,
           std::uint32_t capacity = kBufferSize) {
    std::vector<char> buffer(capacity + 1, '#');
    std::uint32_t size = capacity;
    const QueryResult result = registry.Query(name, buffer.data(), size);
    return {result, size, result == QueryResult::Ok ? std::string(buffer.data()) : std::string()};
}

bool Put(platform::Registry& registry, const std::string& name, const std::string& value) {
    return registry.Set(name, value.c_str(), static_cast<std::uint32_t>(value.size() + 1));
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// The query contract, run against the settings file and the in-memory fake that other suites use
// in its place, so the two cannot drift apart.
struct RegistryKind {
    const char* name;
    std::function<std::unique_ptr<platform::Registry>(const testsupport::TempDir&)> make;
};

void PrintTo(const RegistryKind& kind, std::ostream* out) {
    *out << kind.name;
}

class RegistryContractTest : public ::testing::TestWithParam<RegistryKind> {
protected:
    testsupport::TempDir m_dir;
    std::unique_ptr<platform::Registry> m_registry = GetParam().make(m_dir);
};

TEST_P(RegistryContractTest, MissingKeyOpensOnlyWhenCreated) {
    EXPECT_FALSE(m_registry->Open(false));
    EXPECT_EQ(m_registry->LastError(), "") << "a first start is no fault to log";
    ASSERT_TRUE(m_registry->Open(true));
    ASSERT_TRUE(m_registry->Close());
    ASSERT_TRUE(m_registry->Open(false));
    EXPECT_EQ(Ask(*m_registry, "Username").result, QueryResult::NotFound);
    EXPECT_TRUE(m_registry->Close());
}

TEST_P(RegistryContractTest, QueryCountsTheNulAndRefusesWhatDoesNotFit) {
    ASSERT_TRUE(m_registry->Open(true));
    ASSERT_TRUE(Put(*m_registry, "Fits", std::string(259, 'a')));
    ASSERT_TRUE(Put(*m_registry, "TooLong", std::string(260, 'b')));
    ASSERT_TRUE(Put(*m_registry, "Empty", ""));
    // Set takes the text up to the first NUL within the given size.
    const char withNul[] = "abc\0def";
    ASSERT_TRUE(m_registry->Set("Cut", withNul, sizeof withNul));
    ASSERT_TRUE(m_registry->Close());

    ASSERT_TRUE(m_registry->Open(false));
    const Answer fits = Ask(*m_registry, "Fits");
    EXPECT_EQ(fits.result, QueryResult::Ok);
    EXPECT_EQ(fits.size, 260u);
    EXPECT_EQ(fits.text, std::string(259, 'a'));

    const Answer tooLong = Ask(*m_registry, "TooLong");
    EXPECT_EQ(tooLong.result, QueryResult::MoreData);
    EXPECT_EQ(tooLong.size, 261u);

    const Answer empty = Ask(*m_registry, "Empty");
    EXPECT_EQ(empty.result, QueryResult::Ok);
    EXPECT_EQ(empty.size, 1u);
    EXPECT_EQ(empty.text, "");

    EXPECT_EQ(Ask(*m_registry, "Cut").text, "abc");
    EXPECT_EQ(Ask(*m_registry, "Missing").result, QueryResult::NotFound);
    EXPECT_EQ(Ask(*m_registry, "Fits", 4).result, QueryResult::MoreData);
    EXPECT_TRUE(m_registry->Close());
}

TEST_P(RegistryContractTest, StagedValuesAreSeenAtOnceAndStoredOnClose) {
    ASSERT_TRUE(m_registry->Open(true));
    ASSERT_TRUE(Put(*m_registry, "Username", "first"));
    ASSERT_TRUE(Put(*m_registry, "Username", "second"));
    EXPECT_EQ(Ask(*m_registry, "Username").text, "second");
    ASSERT_TRUE(m_registry->Close());

    EXPECT_EQ(Ask(*m_registry, "Username").result, QueryResult::Error) << "queried while closed";
    EXPECT_FALSE(Put(*m_registry, "Username", "third")) << "set while closed";
    ASSERT_TRUE(m_registry->Open(false));
    EXPECT_EQ(Ask(*m_registry, "Username").text, "second");
    EXPECT_TRUE(m_registry->Close());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RegistryContractTest,
    ::testing::Values(
        RegistryKind{"file",
                     [](const testsupport::TempDir& dir) -> std::unique_ptr<platform::Registry> {
                         return std::make_unique<platform::FileRegistry>(dir.Join("config"));
                     }},
        RegistryKind{"memory",
                     [](const testsupport::TempDir&) -> std::unique_ptr<platform::Registry> {
                         return std::make_unique<testsupport::MemoryRegistry>();
                     }}),
    [](const ::testing::TestParamInfo<RegistryKind>& kind) { return std::string(kind.param.name); });

class FileRegistryTest : public ::testing::Test {
protected:
    std::string ConfigFolder() const { return m_dir.Join("config"); }
    std::string SettingsPath() const { return m_dir.Join("config/velmora/velmora.ini"); }
    void WriteSettings(const std::string& content) const {
        m_dir.WriteFile("config/velmora/velmora.ini", content);
    }
    std::string ReadSettings() const { return m_dir.ReadFile("config/velmora/velmora.ini"); }

    void Save(const std::map<std::string, std::string>& values) {
        ASSERT_TRUE(m_registry.Open(true)) << m_registry.LastError();
        for (const auto& [name, value] : values)
            ASSERT_TRUE(Put(m_registry, name, value)) << name;
        ASSERT_TRUE(m_registry.Close()) << m_registry.LastError();
    }

    std::optional<std::string> Load(const std::string& name) {
        if (!m_registry.Open(false))
            return std::nullopt;
        std::uint32_t size = 0;
        std::optional<std::string> value;
        if (m_registry.Query(name, nullptr, size) == QueryResult::MoreData) {
            std::vector<char> buffer(size);
            if (m_registry.Query(name, buffer.data(), size) == QueryResult::Ok)
                value = std::string(buffer.data(), size - 1);
        }
        m_registry.Close();
        return value;
    }

    testsupport::TempDir m_dir;
    platform::FileRegistry m_registry{ConfigFolder()};
};

TEST_F(FileRegistryTest, CreatesPrivateFoldersAndFileWhateverTheUmask) {
    const ScopedUmask umask(022);
    Save({{"Username", "someone@example.org"}, {"Password", "secret"}});
    EXPECT_EQ(ModeOf(ConfigFolder()), 0700u);
    EXPECT_EQ(ModeOf(ConfigFolder() + "/velmora"), 0700u);
    EXPECT_EQ(ModeOf(SettingsPath()), 0600u);

    // A file someone made readable to all becomes private again with the next save.
    ASSERT_EQ(::chmod(SettingsPath().c_str(), 0644), 0);
    Save({{"Password", "other"}});
    EXPECT_EQ(ModeOf(SettingsPath()), 0600u);
    EXPECT_EQ(FolderEntries(ConfigFolder() + "/velmora"), std::vector<std::string>{"velmora.ini"});
}

TEST_F(FileRegistryTest, ExistingFoldersKeepTheirModes) {
    fs::create_directories(ConfigFolder());
    ASSERT_EQ(::chmod(ConfigFolder().c_str(), 0755), 0);
    Save({{"Username", "u"}});
    EXPECT_EQ(ModeOf(ConfigFolder()), 0755u);
}

TEST_F(FileRegistryTest, WritesOneSectionWithOneLinePerValue) {
    Save({{"Username", "u"}});
    EXPECT_EQ(ReadSettings(), "[VelMora]\nUsername=u\n");
}

TEST_F(FileRegistryTest, ValuesRoundTripByteForByte) {
    struct Case {
        const char* name;
        std::string value;
    };
    const Case cases[] = {
        {"equals signs", "a=b==c"},
        {"backslashes", "C:\\new\\rest\\\\"},
        {"escape lookalikes", "\\n\\r\\x41\\"},
        {"newline", "line one\nline two\n"},
        {"carriage return", "a\rb\r"},
        {"crlf at the end", "value\r\n"},
        {"blanks kept", "  padded value\t "},
        {"control bytes", std::string("\x01\x1f\x7f", 3)},
        {"eight-bit text", "Gr\xc3\xbc\xc3\x9f"
                           "e \xe9t\xe9"},
        {"section lookalike", "[Other]"},
        {"comment lookalike", "# not a comment"},
    };
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        values["Value" + std::to_string(i)] = cases[i].value;
    Save(values);

    // Every value stays on its own line.
    const std::string text = ReadSettings();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(std::size(cases) + 1)) << text;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(Load("Value" + std::to_string(i)), cases[i].value);
    }
}

TEST_F(FileRegistryTest, ReadsHandEditedFiles) {
    static const char kGarbage[] =
        "\x00\xff\x01\x02\n[VelMora]\n\x01\x02garbage\x00\nUsername=u\x00v\n\xff\xfe";
    struct Case {
        const char* name;
        std::string content;
        std::map<std::string, std::optional<std::string>> expected;
        bool reportsSkippedLines;
    };
    const Case cases[] = {
        {"crlf line ends",
         "[VelMora]\r\nUsername=u\r\nPassword=p\r\n",
         {{"Username", "u"}, {"Password", "p"}},
         false},
        {"blanks around the name, none taken from the value",
         "[VelMora]\n  Username = u \n",
         {{"Username", " u "}},
         false},
        {"comments and blank lines",
         "; one\n# two\n\n[VelMora]\n\n# three\nUsername=u\n",
         {{"Username", "u"}},
         false},
        {"first of a repeated name wins",
         "[VelMora]\nUsername=first\nUsername=second\n",
         {{"Username", "first"}},
         false},
        {"other sections are not ours",
         "Username=outside\n[Other]\nPassword=other\n[VelMora]\nUsername=u\n",
         {{"Username", "u"}, {"Password", std::nullopt}},
         false},
        {"section met twice",
         "[VelMora]\nUsername=u\n[Other]\nX=1\n[VelMora]\nPassword=p\n",
         {{"Username", "u"}, {"Password", "p"}},
         false},
        {"unknown escape kept as written",
         "[VelMora]\nDirectory=/home/a\\b\\x4\n",
         {{"Directory", "/home/a\\b\\x4"}},
         false},
        {"no final line end", "[VelMora]\nUsername=u", {{"Username", "u"}}, false},
        {"malformed lines skipped",
         "[VelMora\nUsername=u\n=nameless\njust text\n[VelMora]\nPassword=p\n",
         {{"Username", std::nullopt}, {"Password", "p"}},
         true},
        {"binary garbage",
         std::string(kGarbage, sizeof kGarbage - 1),
         {{"Username", std::string("u\0v", 3)}},
         true},
        {"truncated mid-line",
         "[VelMora]\nUsername=u\nPassw",
         {{"Username", "u"}, {"Password", std::nullopt}},
         true},
        {"empty file", "", {{"Username", std::nullopt}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(c.content);
        ASSERT_TRUE(m_registry.Open(false));
        EXPECT_EQ(!m_registry.LastError().empty(), c.reportsSkippedLines) << m_registry.LastError();
        for (const auto& [name, expected] : c.expected) {
            SCOPED_TRACE(name);
            std::array<char, kBufferSize> buffer{};
            std::uint32_t size = kBufferSize;
            const QueryResult result = m_registry.Query(name, buffer.data(), size);
            if (!expected) {
                EXPECT_EQ(result, QueryResult::NotFound);
                continue;
            }
            ASSERT_EQ(result, QueryResult::Ok);
            EXPECT_EQ(std::string(buffer.data(), size - 1), *expected);
        }
        EXPECT_TRUE(m_registry.Close());
        EXPECT_EQ(ReadSettings(), c.content) << "reading must not rewrite the file";
    }
}

TEST_F(FileRegistryTest, RewriteKeepsWhatItDoesNotKnow) {
    WriteSettings("# written by hand\n"
                  "[Window]\n"
                  "Width=640\n"
                  "\n"
                  "[VelMora]\n"
                  "Username=old\n"
                  "Theme=dark\n"
                  "garbage line\n"
                  "\n"
                  "[Later]\n"
                  "Username=not ours\n");
    ASSERT_TRUE(m_registry.Open(false));
    ASSERT_TRUE(Put(m_registry, "Username", "new"));
    ASSERT_TRUE(Put(m_registry, "Password", "p\nw"));
    ASSERT_TRUE(m_registry.Close()) << m_registry.LastError();
    EXPECT_EQ(ReadSettings(), "# written by hand\n"
                              "[Window]\n"
                              "Width=640\n"
                              "\n"
                              "[VelMora]\n"
                              "Username=new\n"
                              "Theme=dark\n"
                              "Password=p\\nw\n"
                              "garbage line\n"
                              "\n"
                              "[Later]\n"
                              "Username=not ours\n");
}

TEST_F(FileRegistryTest, AddsTheSectionToAFileWithoutIt) {
    WriteSettings("[Window]\nWidth=640");
    Save({{"Username", "u"}});
    EXPECT_EQ(ReadSettings(), "[Window]\nWidth=640\n[VelMora]\nUsername=u\n");
}

TEST_F(FileRegistryTest, OpenWithoutChangesLeavesTheFileAlone) {
    WriteSettings("[VelMora]\r\nUsername=u");
    const auto before = fs::last_write_time(SettingsPath());
    ASSERT_TRUE(m_registry.Open(true));
    ASSERT_TRUE(m_registry.Close());
    EXPECT_EQ(ReadSettings(), "[VelMora]\r\nUsername=u");
    EXPECT_EQ(fs::last_write_time(SettingsPath()), before);
}

TEST_F(FileRegistryTest, InterruptedSaveLeavesTheOldValuesAndItsTemporaryIsRemoved) {
    Save({{"Username", "old"}});
    // What a crash between writing and renaming leaves: a complete temporary beside the old file.
    m_dir.WriteFile("config/velmora/.velmora.ini.Ab12Cd", "[VelMora]\nUsername=new\n");
    ASSERT_EQ(::chmod(m_dir.Join("config/velmora/.velmora.ini.Ab12Cd").c_str(), 0600), 0);
    m_dir.WriteFile("config/velmora/unrelated", "kept");

    EXPECT_EQ(Load("Username"), "old");
    EXPECT_EQ(FolderEntries(ConfigFolder() + "/velmora"),
              (std::vector<std::string>{"unrelated", "velmora.ini"}));
}

TEST_F(FileRegistryTest, FilesThatCannotBeSettingsAreRefusedAndLeftUntouched) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* errorMentions;
    };
    const std::string path = SettingsPath();
    const std::string oversized =
        "[VelMora]\nUsername=u\n" + std::string(platform::FileRegistry::kMaxFileSize, 'x');
    const Case cases[] = {
        {"larger than the limit", [&] { WriteSettings(oversized); }, "larger than"},
        {"a folder", [&] { fs::create_directories(path); }, "not a regular file"},
        // A FIFO would block a plain open until a writer came.
        {"a fifo",
         [&] {
             fs::create_directories(fs::path(path).parent_path());
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ConfigFolder());
        c.prepare();
        EXPECT_FALSE(m_registry.Open(false));
        EXPECT_NE(m_registry.LastError().find(c.errorMentions), std::string::npos) << m_registry.LastError();
        EXPECT_NE(m_registry.LastError().find(path), std::string::npos) << m_registry.LastError();
        // Saving must not replace what it could not read.
        EXPECT_FALSE(m_registry.Open(true));
        EXPECT_FALSE(m_registry.Close());
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(ReadSettings(), oversized);
        }
    }
}

TEST_F(FileRegistryTest, SavesThatWouldOutgrowTheLimitAreRefused) {
    Save({{"Username", "old"}});
    ASSERT_TRUE(m_registry.Open(false));
    const std::string big(platform::FileRegistry::kMaxFileSize / 2, 'x');
    ASSERT_TRUE(Put(m_registry, "A", big));
    ASSERT_TRUE(Put(m_registry, "B", big));
    EXPECT_FALSE(m_registry.Close());
    EXPECT_FALSE(m_registry.LastError().empty());
    EXPECT_EQ(Load("Username"), "old");
}

TEST_F(FileRegistryTest, FailedWriteReportsFailureAndKeepsTheOldFile) {
    Save({{"Username", "old"}, {"Password", "old password"}});
    const std::string before = ReadSettings();
    // A full disk, simulated by a file size limit that even root is held to.
    const auto saveOnFullDisk = [this] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        platform::FileRegistry registry(ConfigFolder());
        if (!registry.Open(false) || !Put(registry, "Username", "a new and longer user name"))
            ::_exit(2);
        ::_exit(!registry.Close() && registry.LastError().find("write") != std::string::npos ? 0 : 1);
    };
    EXPECT_EXIT(saveOnFullDisk(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadSettings(), before);
    EXPECT_EQ(FolderEntries(ConfigFolder() + "/velmora"), std::vector<std::string>{"velmora.ini"})
        << "the temporary file must be removed";
}

TEST_F(FileRegistryTest, BlockedRenameReportsFailureAndLeavesNoTemporary) {
    platform::FileRegistry registry(ConfigFolder());
    ASSERT_TRUE(registry.Open(true));
    // A non-empty folder appears where the file belongs: root cannot rename over it either.
    m_dir.WriteFile("config/velmora/velmora.ini/keep", "x");
    ASSERT_TRUE(Put(registry, "Username", "u"));
    EXPECT_FALSE(registry.Close());
    EXPECT_NE(registry.LastError().find("rename"), std::string::npos) << registry.LastError();
    EXPECT_EQ(FolderEntries(ConfigFolder() + "/velmora"), std::vector<std::string>{"velmora.ini"});
    EXPECT_EQ(m_dir.ReadFile("config/velmora/velmora.ini/keep"), "x");
}

TEST_F(FileRegistryTest, FolderThatCannotBeMadeFailsTheOpen) {
    m_dir.WriteFile("config", "a file where the folder should be");
    EXPECT_FALSE(m_registry.Open(true));
    EXPECT_NE(m_registry.LastError().find("not a folder"), std::string::npos) << m_registry.LastError();
    EXPECT_EQ(m_dir.ReadFile("config"), "a file where the folder should be");
}

TEST_F(FileRegistryTest, NoConfigurationFolderMeansNoSettings) {
    for (const char* folder : {"", "relative/config"}) {
        SCOPED_TRACE(folder);
        platform::FileRegistry registry(folder);
        EXPECT_FALSE(registry.Open(true));
        EXPECT_FALSE(registry.LastError().empty());
    }
}

TEST_F(FileRegistryTest, RefusesNamesTheFileCannotCarry) {
    ASSERT_TRUE(m_registry.Open(true));
    for (const char* name : {"", "a=b", "[Section]", "#comment", ";comment", " padded", "line\nbreak"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Put(m_registry, name, "v"));
    }
    EXPECT_TRUE(m_registry.Close());
}

} // namespace
