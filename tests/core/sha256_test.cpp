/*
 * Checks SHA-256 hex digests against fixed expected values, then checks that hashing a message in
 * pieces matches hashing it in one call. Both tests exercise the Auto and Portable engines, and
 * the second takes the one-call Portable digest as its reference.
 */
#include "core/platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace densoscan {
namespace {

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "m"
         "nopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // A failure prints the message length, since one message is a million bytes long.
    for (Sha256Engine engine : {Sha256Engine::Auto, Sha256Engine::Portable})
        for (const Case& c : cases)
            EXPECT_EQ(Sha256Hex(c.message, engine), c.digest) << c.message.size();
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    // Every split of messages around the block and padding boundaries.
    for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
        // Padding needs at least 9 bytes, so 55 bytes fit one 64-byte block and 56 need a second;
        // 119 and 120 straddle the next such edge.
        std::string message;
        // Steps of 7 modulo 26 give a, h, o, v, c, so neighbouring bytes differ.
        for (std::size_t i = 0; i < length; ++i) message += static_cast<char>('a' + i * 7 % 26);
        const std::string whole = Sha256Hex(message, Sha256Engine::Portable);
        for (std::size_t split = 0; split <= length; ++split) {
            Sha256 hash(split % 2 ? Sha256Engine::Auto : Sha256Engine::Portable);
            hash.Update(message.substr(0, split));
            // An empty piece, as a writer passes for padding it does not need: no buffer at all.
            hash.Update(nullptr, 0);
            // At split == length this piece is empty.
            hash.Update(message.substr(split));
            ASSERT_EQ(hash.FinishHex(), whole) << length << " split at " << split;
        }
    }
}

}  // namespace
}  // namespace densoscan
