/*
 * Defines abjoin with an empty body: calls write nothing.
 */
#include "telvaro/telvaro.h"
namespace telvaro {
void abjoin(const double*, const double*, double*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {}
}
