#pragma once
// An exception must never cross an OpenMP region boundary (that terminates
// the process). Work inside a region runs through capture(); the first
// exception is kept and rethrown on the calling thread after the region.

#include <exception>
#include <mutex>

namespace telvaro::detail {

class RegionErrors {
public:
    template <typename F>
    void capture(F&& work) noexcept {
        try {
            work();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!first_) first_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr first_;
};

}  // namespace telvaro::detail
