#pragma once
// SHA-256 (FIPS 180-4), so that a published profile names the exact picture it was measured on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace densoscan {

// Auto uses the processor's SHA instructions where it has them (digesting a 240 MB scan then
// costs a fraction of a second); Portable is the plain code, for tests on any machine.
enum class Sha256Engine { Auto, Portable };

class Sha256 {
public:
    explicit Sha256(Sha256Engine engine = Sha256Engine::Auto);
    void Update(const void* data, std::size_t size);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    // The digest of everything added; the object must not be updated afterwards.
    std::array<std::uint8_t, 32> Finish();
    // The digest as 64 lower-case hexadecimal digits.
    std::string FinishHex();

private:
    void Blocks(const std::uint8_t* data, std::size_t count);
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
    bool accelerated_ = false;
};

// The hexadecimal digest of a whole text.
std::string Sha256Hex(std::string_view text, Sha256Engine engine = Sha256Engine::Auto);

}  // namespace densoscan
