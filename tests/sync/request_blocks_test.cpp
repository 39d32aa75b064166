// The request blocks byte for byte, and the field limits that must refuse rather than cut or overrun.
#include "sync/request_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Builds the value from the bytes, so the result does not depend on host byte order; bytes 21 08
// 23 77 give 0x77230821.
std::uint32_t Le32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

// The low 32 bits come from the first four bytes and the high 32 bits from the next four.
std::uint64_t Le64(const std::uint8_t* at) {
    return std::uint64_t{Le32(at)} | std::uint64_t{Le32(at + 4)} << 32;
}

std::string Field(const std::uint8_t* at, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(at), size);
}

// Offsets traced: 0 holds the parameter length (1040 here), 4 holds 3, 8 holds the marker, 12 to
// 67 the user name, 68 to 123 the password, and 124 the request kind (3 for Upload).
TEST(RequestBlockTest, LaysOutEveryFieldLittleEndianWithZeroPadding) {
    RequestBlock block;
    // With the block pre-filled with 0xAA, the zero padding after each credential can only come
    // from FillRequestBlock clearing the block.
    block.bytes.fill(0xAA); // Fill must clear whatever was there
    ASSERT_TRUE(FillRequestBlock(block, 1040, RequestKind::Upload, "alice", "pw"));
    const std::uint8_t* b = block.bytes.data();
    EXPECT_EQ(Le32(b + 0), 1040u);
    EXPECT_EQ(Le32(b + 4), 3u);
    EXPECT_EQ(Le32(b + 8), 0x77230821u);
    // Five name bytes and 51 zeros fill the 56-byte field.
    EXPECT_EQ(Field(b + 12, 56), std::string("alice") + std::string(51, '\0'));
    EXPECT_EQ(Field(b + 68, 56), std::string("pw") + std::string(54, '\0'));
    EXPECT_EQ(Le32(b + 124), 3u);
    // The marker's bytes in wire order.
    EXPECT_EQ(Field(b + 8, 4), std::string("\x21\x08\x23\x77", 4));
}

// A 56-byte field holds at most 55 bytes plus its NUL, so 56 bytes must be refused, not cut down
// to 55.
TEST(RequestBlockTest, CredentialLimitsAre55BytesAndNeverTruncate) {
    struct Case {
        const char* name;
        std::size_t userLength;
        std::size_t passwordLength;
        bool accepted;
    };
    const Case kCases[] = {
        {"both empty: a lone NUL each", 0, 0, true},
        {"user name of 55 fills its field to the NUL", 55, 1, true},
        {"password of 55 fills its field to the NUL", 1, 55, true},
        {"user name of 56 is refused", 56, 1, false},
        {"password of 56 is refused", 1, 56, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string user(c.userLength, 'u');
        const std::string password(c.passwordLength, 'p');
        RequestBlock block;
        ASSERT_EQ(FillRequestBlock(block, 0, RequestKind::Delete, user, password), c.accepted);
        const std::uint8_t* b = block.bytes.data();
        if (!c.accepted) {
            // A refused fill must leave every byte equal to a default-built block's.
            EXPECT_EQ(block.bytes, RequestBlock{}.bytes) << "a refused block carries nothing";
            continue;
        }
        EXPECT_EQ(Field(b + 12, user.size()), user);
        EXPECT_EQ(b[12 + user.size()], 0);
        EXPECT_EQ(Field(b + 68, password.size()), password);
        EXPECT_EQ(b[68 + password.size()], 0);
        // Delete is kind 4. A 55-byte password fills offsets 68 to 122 and puts its NUL at 123, so
        // the kind at 124 shows the write stopped at the field's end.
        EXPECT_EQ(Le32(b + 124), 4u) << "the request kind survives a full password field";
    }
}

TEST(RequestBlockTest, RefusesACredentialHoldingANul) {
    RequestBlock block;
    // A NUL inside a credential is refused even when the length fits.
    EXPECT_FALSE(FillRequestBlock(block, 0, RequestKind::Login, std::string("al\0ice", 6), "pw"));
    EXPECT_FALSE(FillRequestBlock(block, 0, RequestKind::Login, "alice", std::string("p\0w", 3)));
}

// The path field is 1024 bytes: at most 1023 path bytes, then a NUL.
TEST(PathBlockTest, PathLimitIs1023BytesAndTheRestIsZero) {
    PathBlock block;
    const std::string longest(1023, 'x');
    ASSERT_TRUE(FillPathBlock(block, longest));
    EXPECT_EQ(Field(block.bytes.data(), 1023), longest);
    EXPECT_EQ(block.bytes[1023], 0);

    ASSERT_TRUE(FillPathBlock(block, "a\\b.txt"));
    EXPECT_EQ(Field(block.bytes.data(), 8), std::string("a\\b.txt\0", 8));
    // The 7-byte path plus its NUL take 8 bytes, and the other 1016 must be zero even though the
    // previous fill wrote 1023 'x' bytes. So each fill clears the whole block.
    EXPECT_EQ(Field(block.bytes.data() + 8, 1016), std::string(1016, '\0'));

    EXPECT_FALSE(FillPathBlock(block, std::string(1024, 'x')));
    // A refused fill leaves the block as a default-built one.
    EXPECT_EQ(block.bytes, PathBlock{}.bytes);
    EXPECT_FALSE(FillPathBlock(block, std::string("a\0b", 3)));
}

TEST(FileBlockTest, CarriesPathTimeAndSize) {
    FileBlock block;
    // The 64-bit time goes at offset 1024 and the size at 1032, both little-endian, after the
    // 1024-byte path field.
    const std::uint64_t time = 0x01D9'1234'5678'9ABCull;
    ASSERT_TRUE(FillFileBlock(block, "dir\\f.bin", time, 1025));
    EXPECT_EQ(Field(block.bytes.data(), 10), std::string("dir\\f.bin\0", 10));
    EXPECT_EQ(Le64(block.bytes.data() + 1024), time);
    // The low 32 bits, 0x56789ABC, come first as BC 9A 78 56.
    EXPECT_EQ(Field(block.bytes.data() + 1024, 4), std::string("\xBC\x9A\x78\x56", 4)) << "low 32 bits first";
    EXPECT_EQ(Le64(block.bytes.data() + 1032), 1025u);

    ASSERT_TRUE(FillFileBlock(block, std::string(1023, 'y'), time, 7));
    EXPECT_EQ(block.bytes[1023], 0);
    // A 1023-byte path puts its NUL at 1023, just before the time.
    EXPECT_EQ(Le64(block.bytes.data() + 1024), time) << "a full path leaves the time intact";
    EXPECT_FALSE(FillFileBlock(block, std::string(1024, 'y'), time, 7));
}

} // namespace
