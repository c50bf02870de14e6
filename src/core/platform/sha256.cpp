/*
 * Computes SHA-256 over data that arrives in pieces of any size. Update gathers bytes into 64-byte
 * blocks, keeps the remainder in pending_, and passes whole blocks to Blocks, which runs the
 * portable rounds or the x86 SHA instructions as the constructor decided. Both routines read and
 * leave the eight state words in the same order, so the digest does not depend on the path taken.
 * Finish sends its padding through Update and so changes the object: it yields the digest of the
 * data only once.
 */
#include "core/platform/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define DENSOSCAN_SHA_X86 1
#endif

namespace densoscan {
namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Building the word from single bytes works at any alignment and on any byte order. The casts come
// before the shifts because a byte promoted to int could overflow when shifted by 24.
std::uint32_t LoadBigEndian(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Runs the 64 rounds on each of count blocks in order, as each block starts from the state the
// last one left. The eighth working variable is called k because h is the state array.
void CompressPortable(std::array<std::uint32_t, 8>& h, const std::uint8_t* data,
                      std::size_t count) {
    for (; count > 0; --count, data += 64) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(data + 4 * t);
        // Each word needs those 2, 7, 15 and 16 places before it, so the loop must run upwards:
        // w[16] is made from w[14], w[9], w[1] and w[0].
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                      k = h[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) +
                                     ((e & f) ^ (~e & g)) + kRound[t] + w[t];
            const std::uint32_t t2 =
                (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move from the last to the first so that each takes its neighbour's old
            // value; t1 and t2 are computed beforehand because they need all eight unshifted.
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
}

#ifdef DENSOSCAN_SHA_X86
// The SHA extensions of x86 processors: four rounds per pair of instructions, the message
// schedule in hardware.
bool HasShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The feature bits of leaf 1 are taken out before the second query, which overwrites the same
    // four variables.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

__attribute__((target("sha,sse4.1,ssse3"))) void CompressSha(std::array<std::uint32_t, 8>& h,
                                                             const std::uint8_t* data,
                                                             std::size_t count) {
    // Reverses the bytes within each 32-bit lane, turning the big-endian message words into native
    // ones.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (; count > 0; --count, data += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        // Unrolled, the four schedule vectors stay in registers.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4)
                w[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
            __m128i msg = _mm_add_epi32(
                w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
            // Two rounds use the two low words of msg. The result replaces the older state half,
            // so the second call below swaps the roles of state0 and state1.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (g >= 3 && g <= 14) {
                // The next four schedule words from the last eight.
                __m128i& next = w[(g + 1) % 4];
                // Adds the words seven places back, which straddle two vectors: at g = 3 these are
                // words 9 to 12, for the new words 16 to 19. The msg2 step then adds the part that
                // depends on the words two places back, including those it is just producing.
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, w[g % 4]);
            }
            // Brings the two high words down, where the next two rounds read them.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Prepares the oldest vector for its reuse two groups later: at g = 1 it changes w[0],
            // which g = 3 completes as words 16 to 19. Its plain words must already have gone
            // through their rounds.
            if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}
#endif

}  // namespace

Sha256::Sha256(Sha256Engine engine)
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
#ifdef DENSOSCAN_SHA_X86
    // The processor is queried once per process, at the first construction.
    static const bool has_sha = HasShaInstructions();
    accelerated_ = engine == Sha256Engine::Auto && has_sha;
#else
    (void)engine;
#endif
}

void Sha256::Blocks(const std::uint8_t* data, std::size_t count) {
#ifdef DENSOSCAN_SHA_X86
    if (accelerated_) {
        CompressSha(state_, data, count);
        return;
    }
#endif
    CompressPortable(state_, data, count);
}

void Sha256::Update(const void* data, std::size_t size) {
    if (size == 0) return;  // nothing to add, and data may be null
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    total_ += size;
    if (pending_size_ > 0) {
        // Tops up a partly filled block first, since the bytes must be hashed in order. Between
        // calls pending_size_ stays below 64, so take is at least 1.
        const std::size_t take = std::min(size, 64 - pending_size_);
        std::memcpy(pending_.data() + pending_size_, bytes, take);
        pending_size_ += take;
        bytes += take;
        size -= take;
        if (pending_size_ < 64) return;
        Blocks(pending_.data(), 1);
        pending_size_ = 0;
    }
    Blocks(bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    std::memcpy(pending_.data(), bytes, size);
    pending_size_ = size;
}

std::array<std::uint8_t, 32> Sha256::Finish() {
    // Taken before the padding goes through Update, which adds to total_ as well.
    const std::uint64_t bits = total_ * 8;
    std::uint8_t tail[128] = {0x80};
    // Places the 8-byte length at the end of a block, after the 0x80 byte and zeros. With 3 bytes
    // pending, pad is 53 and 3 + 53 + 8 = 64; with 60 pending the length no longer fits, so pad is
    // 60 and the total is 128, two blocks.
    const std::size_t pad = pending_size_ < 56 ? 56 - pending_size_ : 120 - pending_size_;
    for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Update(tail, pad + 8);
    std::array<std::uint8_t, 32> digest{};
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            digest[static_cast<std::size_t>(4 * i + b)] =
                static_cast<std::uint8_t>(state_[static_cast<std::size_t>(i)] >> (24 - 8 * b));
    return digest;
}

std::string Sha256::FinishHex() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : Finish()) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

std::string Sha256Hex(std::string_view text, Sha256Engine engine) {
    Sha256 hash(engine);
    hash.Update(text);
    return hash.FinishHex();
}

}  // namespace densoscan
