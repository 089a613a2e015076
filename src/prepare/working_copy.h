#pragma once
// Preparation shared by every join: a working copy of each series shifted
// towards zero and window statistics of that copy with invalid windows
// marked as NaN.

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace telvaro::detail {

// An array of `count` doubles set to `value`. Requests for 2^61 or more
// elements throw std::length_error("vector"); refused memory std::bad_alloc.
std::vector<double> make_array(std::uint64_t count, double value = 0.0);

// Storage that starts on a cache line: the kernels' vectors of window terms,
// records and running values then never straddle two lines.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        return static_cast<T*>(::operator new(count * sizeof(T), kAlign));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const CacheLineAllocator<U>&) const noexcept { return false; }
};
template <class T>
using LineArray = std::vector<T, CacheLineAllocator<T>>;

// make_array on a cache line.
LineArray<double> make_line_array(std::uint64_t count, double value = 0.0);

// The shift that moves a series close to zero: the median of its finite
// values, rounded to an integer (0 when it is below 1 in magnitude) so that
// subtracting it is exact for integer-valued data and any finer binary grid.
// `scratch` must hold n doubles.
double center_of(const double* T, std::uint64_t n, double* scratch);
// The same for the values of two series together (raw AB-join).
double center_of(const double* T1, std::uint64_t n1, const double* T2,
                 std::uint64_t n2, double* scratch);

// X[i] = T[i] - shift, with non-finite values replaced by 0 so that the
// dot-product recurrences never carry them into later windows. Returns
// whether T held any non-finite value.
bool shifted_copy(const double* T, std::uint64_t n, double shift, double* X);

// Largest square a value of the working copy may have in windows of m
// values: above it the value is unusable like a non-finite one (set to 0 in X,
// its windows invalid), so that every window's sum of squares, and with it
// every dot product of two windows, stays below DBL_MAX / 32 and no pair value
// overflows, also through the kernels' running dot products.
double max_square(std::uint64_t m);

// Smallest standard deviation of a valid window in the normalized joins,
// 2^-511: the product of two reciprocals stays finite, and the variance is a
// normal number, so underflow in the sums costs no accuracy that matters.
inline constexpr double kMinStd = 0x1p-511;

// Statistics for the normalized joins, computed on the working copy X. A
// window is invalid (inv_std = NaN, so every pair with it is ignored) when
// the original series had a non-finite value in it, when X holds a value
// beyond max_square(m) in it (that value is zeroed in X), or when its
// standard deviation is 0 (no defined z-normalized shape) or below kMinStd.
void normalized_stats(const double* T, double* X, std::uint64_t n,
                      std::uint64_t m, bool has_nonfinite, double* mean,
                      double* inv_std);

// Sums of squares for the raw joins, on X. Invalid windows (a non-finite
// value, or a value beyond max_square(m), which is zeroed in X) get NaN.
void raw_stats(const double* T, double* X, std::uint64_t n,
               std::uint64_t m, bool has_nonfinite, double* sumsq);

}  // namespace telvaro::detail
