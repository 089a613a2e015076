// Vectors of doubles for the register-blocked kernels, included once per
// instruction set by the kernel headers inside TELVARO_ISA. A vector is as
// wide as the instruction set's registers; every lane gets exactly the
// operations a scalar loop would give it (fused operations are explicit),
// so the width never changes a bit.
//
// Built on GCC's vector extensions, which give the arithmetic, comparisons
// and blends for every target; only the fused multiply-add needs the
// instruction set's own intrinsic.
//
// On 64-bit ARM every build has Advanced SIMD, so the compiler's flags
// cannot tell the versions apart: isa_neon.cpp asks for the intrinsics with
// TELVARO_NEON_INTRINSICS, and the baseline keeps the portable code, so
// that the tests compare the two. NEON's vectors have two lanes, one q
// register: GCC lowers a wider vector's shuffles and comparisons on ARM to
// scalar code, and the passes already give the core independent vectors.

#ifndef TELVARO_KERNELS_SIMD_H
#define TELVARO_KERNELS_SIMD_H

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX512F__) || defined(__AVX2__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(TELVARO_NEON_INTRINSICS)
#if !defined(__aarch64__) || !defined(__ARM_NEON)
#error "the neon kernels need a 64-bit ARM target with Advanced SIMD"
#endif
#include <arm_neon.h>
#endif

#ifndef TELVARO_ISA
#error "define TELVARO_ISA before including simd.h"
#endif

namespace telvaro::detail::TELVARO_ISA {
namespace {

#if defined(__AVX512F__)
inline constexpr int kLanes = 8;
#elif defined(__AVX2__) && defined(__FMA__)
inline constexpr int kLanes = 4;
#else
inline constexpr int kLanes = 2;
#endif

// Rows a tiled pass walks together (at most kPassRows). Each row of a
// vector waits for the row above (a lane shift and two dependent fused
// multiply-adds), so the longer the pass, the more of the loop waits in the
// scheduler: on AMD Zen 3 (AVX2, 16 vector registers) passes of two rows
// ran about 20 % faster than passes of four. The AVX-512 passes were
// measured near their arithmetic bound with four and keep four.
#if defined(__AVX512F__)
inline constexpr int kTileRowsPerPass = 4;
#else
inline constexpr int kTileRowsPerPass = 2;
#endif

using Vd = double __attribute__((vector_size(8 * kLanes)));
using Vi = std::int64_t __attribute__((vector_size(8 * kLanes)));

// Scalars and vectors share these names, so that one template serves both
// the scalar loops and the blocked ones.
template <class V>
inline V load(const double* p) {
    if constexpr (sizeof(V) == sizeof(double)) {
        return *p;
    } else {
        V v;
        std::memcpy(&v, p, sizeof v);  // unaligned
        return v;
    }
}
inline Vi load_index(const std::int64_t* p) {
    Vi v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, Vd v) { std::memcpy(p, &v, sizeof v); }
inline void store(std::int64_t* p, Vi v) { std::memcpy(p, &v, sizeof v); }

// Values the compiler must hold in registers rather than read from memory
// again at each use: a 512-bit operand read from memory costs the
// arithmetic ports about half an operation here. (ARM's arithmetic takes
// no memory operands, and 32 vector registers leave no pressure.)
inline void keep_in_register(Vd& v) {
#if defined(__AVX512F__)
    asm("" : "+v"(v));
#else
    (void)v;
#endif
}
template <class... V>
inline void keep_in_register(V&... v) {
    (keep_in_register(v), ...);
}

template <class V>
inline V splat(double x) {
    if constexpr (sizeof(V) == sizeof(double)) {
        return x;
    } else {
        // A broadcast, not 0 + x, which would turn -0 into +0.
#if defined(__AVX512F__)
        return _mm512_set1_pd(x);
#elif defined(__AVX2__) && defined(__FMA__)
        return _mm256_set1_pd(x);
#elif defined(__SSE2__)
        return _mm_set1_pd(x);
#elif defined(TELVARO_NEON_INTRINSICS)
        return vdupq_n_f64(x);
#else
        V v;
        for (int k = 0; k < kLanes; ++k) v[k] = x;
        return v;
#endif
    }
}
inline Vi splat_index(std::int64_t x) { return Vi{} + x; }

inline double fma(double a, double b, double c) { return std::fma(a, b, c); }
inline Vd fma(Vd a, Vd b, Vd c) {
#if defined(__AVX512F__)
    return _mm512_fmadd_pd(a, b, c);
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_fmadd_pd(a, b, c);
#elif defined(TELVARO_NEON_INTRINSICS)
    return vfmaq_f64(c, a, b);  // the addend first
#else
    Vd r;
    for (int k = 0; k < kLanes; ++k) r[k] = std::fma(a[k], b[k], c[k]);
    return r;
#endif
}

// c - a b, rounded once (the negation folds into the instruction).
inline double fnma(double a, double b, double c) { return std::fma(-a, b, c); }
inline Vd fnma(Vd a, Vd b, Vd c) { return fma(-a, b, c); }

// {before[kLanes - 1], v[0], ..., v[kLanes - 2]}: v moved up one lane, its
// first lane taken from the vector before it.
inline Vd shift_in(Vd before, Vd v) {
#if defined(__AVX512F__)
    // valignq: one instruction that keeps both sources, where the general
    // two-source permute overwrites one and needs an index register. (The
    // form with a full mask: GCC 12 warns about the unmasked one's undefined
    // pass-through.)
    const __m512i a = _mm512_castpd_si512(v);
    return _mm512_castsi512_pd(
        _mm512_mask_alignr_epi64(a, 0xFF, a, _mm512_castpd_si512(before), 7));
#elif defined(__AVX2__) && defined(__FMA__)
    return __builtin_shuffle(before, v, Vi{3, 4, 5, 6});
#elif defined(TELVARO_NEON_INTRINSICS)
    return vextq_f64(before, v, 1);
#else
    return __builtin_shuffle(before, v, Vi{1, 2});
#endif
}

// In a pass of rows over a band: the running values the row below advances,
// from y, the row above's values of this vector, and `above_before`, its
// values of the previous vector (which y then replaces).
inline Vd input_below(Vd& above_before, Vd y) {
    const Vd x = shift_in(above_before, y);
    above_before = y;
    return x;
}

// acc, or s in the lanes where s is larger (smaller): a NaN s never wins.
// x86's max and min instructions return their second operand unless the
// first is larger (smaller), which is exactly this. ARM's return the larger
// of two equal zeros and replace a NaN acc with any number (fmaxnm) or
// return a NaN (fmax), so NEON compares and selects.
inline Vd larger(Vd acc, Vd s) {
#if defined(__AVX512F__)
    // (The zero-masked forms with every lane kept: GCC 12 warns about the
    // plain ones' undefined pass-through.)
    return _mm512_maskz_max_pd(0xFF, s, acc);
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_max_pd(s, acc);
#elif defined(__SSE2__)
    return _mm_max_pd(s, acc);
#elif defined(TELVARO_NEON_INTRINSICS)
    return vbslq_f64(vcgtq_f64(s, acc), s, acc);
#else
    return s > acc ? s : acc;
#endif
}
inline Vd smaller(Vd acc, Vd s) {
#if defined(__AVX512F__)
    return _mm512_maskz_min_pd(0xFF, s, acc);
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_min_pd(s, acc);
#elif defined(__SSE2__)
    return _mm_min_pd(s, acc);
#elif defined(TELVARO_NEON_INTRINSICS)
    return vbslq_f64(vcltq_f64(s, acc), s, acc);
#else
    return s < acc ? s : acc;
#endif
}
inline double larger(double acc, double s) { return s > acc ? s : acc; }
inline double smaller(double acc, double s) { return s < acc ? s : acc; }

// Whether a > b in any lane.
inline bool any_greater(Vd a, Vd b) {
#if defined(__AVX512F__)
    return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ) != 0;
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_GT_OQ)) != 0;
#elif defined(TELVARO_NEON_INTRINSICS)
    // The largest 32-bit part of the lane masks.
    return vmaxvq_u32(vreinterpretq_u32_u64(vcgtq_f64(a, b))) != 0;
#else
    bool found = false;
    for (int k = 0; k < kLanes; ++k) found |= a[k] > b[k];
    return found;
#endif
}

// Whether a >= b in any lane.
inline bool any_at_least(Vd a, double b) {
#if defined(__AVX512F__)
    return _mm512_cmp_pd_mask(a, _mm512_set1_pd(b), _CMP_GE_OQ) != 0;
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(b), _CMP_GE_OQ)) != 0;
#elif defined(TELVARO_NEON_INTRINSICS)
    return vmaxvq_u32(vreinterpretq_u32_u64(vcgeq_f64(a, vdupq_n_f64(b)))) != 0;
#else
    bool found = false;
    for (int k = 0; k < kLanes; ++k) found |= a[k] >= b;
    return found;
#endif
}

// Whether a >= b in any lane.
inline bool any_at_least(Vd a, Vd b) {
#if defined(__AVX512F__)
    return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ) != 0;
#elif defined(__AVX2__) && defined(__FMA__)
    return _mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_GE_OQ)) != 0;
#elif defined(TELVARO_NEON_INTRINSICS)
    return vmaxvq_u32(vreinterpretq_u32_u64(vcgeq_f64(a, b))) != 0;
#else
    bool found = false;
    for (int k = 0; k < kLanes; ++k) found |= a[k] >= b[k];
    return found;
#endif
}

// Lane numbers 0, 1, ..., kLanes - 1.
inline Vi lane_numbers() {
    Vi v;
    for (int k = 0; k < kLanes; ++k) v[k] = k;
    return v;
}

// Largest lane; a NaN lane never wins over a number.
inline double max_lane(Vd v, double start) {
    for (int k = 0; k < kLanes; ++k) start = v[k] > start ? v[k] : start;
    return start;
}

}  // namespace
}  // namespace telvaro::detail::TELVARO_ISA

#endif  // TELVARO_KERNELS_SIMD_H
