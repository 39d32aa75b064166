// The transfer cipher: its keystream against the published RC4 of a reference library, and the reset
// and continuation rules that the requests rely on.
#include "sync/transfer_cipher.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Odd positions raised by their index, even positions lowered, modulo 256; five characters at most.
Bytes DeriveKey(const std::string& keyBase) {
    // For "Ab": 'A' (65) at index 0 gives 65, and 'b' (98) at index 1 gives 99. In the wrapping
    // case, 0xFF at index 1 gives 256 & 0xFF = 0, and 0x01 at index 2 gives -1, which becomes 255.
    // An empty key base gives an empty key.
    Bytes key;
    for (std::size_t p = 0; p < 5 && p < keyBase.size(); ++p) {
        const int c = static_cast<unsigned char>(keyBase[p]);
        key.push_back(static_cast<std::uint8_t>(
            (p % 2 == 1 ? c + static_cast<int>(p) : c - static_cast<int>(p)) & 0xFF));
    }
    return key;
}

// The published RC4 from OpenSSL's legacy provider.
Bytes ReferenceKeystream(const Bytes& key, std::size_t length) {
    // static, so each provider loads once per process. RC4 lives in the legacy provider. Loading a
    // provider explicitly stops OpenSSL from loading the default one by itself, so the default is
    // loaded too.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    EXPECT_NE(legacy, nullptr) << "OpenSSL's legacy provider (RC4) is not available";
    EXPECT_NE(base, nullptr);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> rc4(EVP_CIPHER_fetch(nullptr, "RC4", nullptr),
                                                                &EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // Encrypting zeros yields the bare keystream, since x XOR 0 = x.
    Bytes stream(length, 0);
    if (!rc4 || !ctx) {
        ADD_FAILURE() << "RC4 cipher unavailable";
        return stream;
    }
    // The first init only selects the cipher, so the key length can be set to the key's real size
    // before the key is given.
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), rc4.get(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())), 1);
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr), 1);
    int written = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), stream.data(), &written, stream.data(), static_cast<int>(length)),
              1);
    EXPECT_EQ(static_cast<std::size_t>(written), length);
    return stream;
}

// The same zero-buffer method gives the cipher's own keystream, for comparison with the reference.
Bytes Keystream(CTransferCipher& cipher, std::size_t length) {
    Bytes stream(length, 0);
    cipher.Apply(stream.data(), static_cast<std::int32_t>(length));
    return stream;
}

Bytes RandomBytes(std::size_t length, unsigned seed) {
    // A fixed seed makes every run use the same bytes.
    std::mt19937 rng(seed);
    Bytes bytes(length);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}

TEST(TransferCipher, DerivedKeyOfTheKeyBase) {
    // Pins the derivation for the real key base, independently of DeriveKey's loop.
    EXPECT_EQ(DeriveKey(kTransferKeyBase), (Bytes{'D', 'P', 'P', 'X', 'v'}));
}

TEST(TransferCipher, KeystreamIsPublishedRc4OfTheDerivedKey) {
    const struct {
        const char* name;
        std::string keyBase;
    } kCases[] = {
        {"the client's key base", kTransferKeyBase},
        {"only the first five characters count", "DORUz and more"},
        {"a short key base", "Ab"},
        {"wrapping below zero and above 255", std::string("\x01\xFF\x01\xFE\x03", 5)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CTransferCipher cipher(c.keyBase);
        // Longer than one permutation cycle of the indices, so every state is exercised.
        EXPECT_EQ(Keystream(cipher, 4096), ReferenceKeystream(DeriveKey(c.keyBase), 4096));
    }
}

TEST(TransferCipher, ConstructorStartsLikeReset) {
    // The used cipher first consumes 777 bytes, so a Reset that did not rewind would give a
    // different stream.
    CTransferCipher fresh(kTransferKeyBase);
    CTransferCipher used(kTransferKeyBase);
    Keystream(used, 777);
    used.Reset();
    EXPECT_EQ(Keystream(fresh, 1152), Keystream(used, 1152));
}

TEST(TransferCipher, DecipheringAfterResetGivesBackTheInput) {
    const Bytes plain = RandomBytes(1168, 1);
    // An empty key base has no key to schedule; it must still work safely.
    for (const std::string& keyBase : {std::string(kTransferKeyBase), std::string()}) {
        SCOPED_TRACE("key base \"" + keyBase + "\"");
        Bytes buffer = plain;
        CTransferCipher cipher(keyBase);
        // Applying the same keystream twice from a reset restores the input, because XOR is its
        // own inverse.
        cipher.Reset();
        cipher.Apply(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        // This also checks that the first pass changed the data at all.
        EXPECT_NE(buffer, plain);
        cipher.Reset();
        cipher.Apply(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        EXPECT_EQ(buffer, plain);
    }
}

TEST(TransferCipher, PiecesContinueOneKeystream) {
    const Bytes plain = RandomBytes(5000, 2);
    CTransferCipher whole(kTransferKeyBase);
    Bytes expected = plain;
    whole.Apply(expected.data(), static_cast<std::int32_t>(expected.size()));

    std::mt19937 rng(3);
    // Each round splits the same input in a different random way, and every split must match the
    // single-call result.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CTransferCipher pieces(kTransferKeyBase);
        Bytes buffer = plain;
        std::size_t offset = 0;
        while (offset < buffer.size()) {
            // Empty and negative pieces in between must not move the keystream.
            const int length = std::uniform_int_distribution<int>(-3, 1100)(rng);
            // take clamps the last piece to what is left. For example, 30 bytes left and a length
            // of 1000 give 30. Non-positive lengths take nothing, so offset stays put.
            const std::size_t take = length <= 0 ? 0 : std::min<std::size_t>(length, buffer.size() - offset);
            pieces.Apply(buffer.data() + offset, length <= 0 ? length : static_cast<std::int32_t>(take));
            offset += take;
        }
        EXPECT_EQ(buffer, expected);
    }
}

TEST(TransferCipher, EmptyAndNegativeLengthsChangeNothing) {
    CTransferCipher cipher(kTransferKeyBase);
    Bytes buffer = RandomBytes(16, 4);
    const Bytes before = buffer;
    cipher.Apply(buffer.data(), 0);
    cipher.Apply(buffer.data(), -1);
    // INT32_MIN covers the most negative count.
    cipher.Apply(buffer.data(), INT32_MIN);
    EXPECT_EQ(buffer, before);
    CTransferCipher fresh(kTransferKeyBase);
    // Matching a fresh cipher shows that the ignored calls consumed no keystream.
    EXPECT_EQ(Keystream(cipher, 128), Keystream(fresh, 128));
}

} // namespace
