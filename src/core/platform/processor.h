#pragma once
// What the processor the program runs on offers beyond the baseline it was built for: the paths
// written for newer instruction sets ask before they are taken.

namespace densoscan {

// Whether this processor executes AVX2 instructions (always false on other architectures and
// compilers).
inline bool ProcessorHasAvx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

// Whether this processor executes AVX2 and fused multiply-add instructions. A path that uses the
// fused instructions asks for them by name, where an exact result needs them; the compiler is
// never left to fuse a product into an addition on its own, which would change last digits.
inline bool ProcessorHasAvx2Fma() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

}  // namespace densoscan
