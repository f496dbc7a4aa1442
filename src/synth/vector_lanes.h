#pragma once
// What the processor offers the vector kernels, asked once: the kernels
// written for AVX2 run only where wideLanes() holds, the fused walk only
// where fusedMultiplyAdd() does.

inline bool wideLanes() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

inline bool fusedMultiplyAdd() {
    static const bool fma = __builtin_cpu_supports("fma");
    return fma;
}
