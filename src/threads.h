// Work split over threads started for it, for the engine's own parallel passes (the callers of the chunk
// tests bring their own threads).
//
// A thread just started may be queued on its starter's CPU and wait there while the starter works: seen
// on Linux in a virtual machine, where the two halves of a CSR to CSC conversion then took turns on
// one CPU about half of the time (twice the time of the halves side by side). So each helper is moved to
// the other CPUs the caller may use as it starts, and given the caller's CPUs back once it runs.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace vesk {

namespace detail {

// The calling thread's CPUs, and the same without the CPU it runs on (when it may use another).
class Placement {
  public:
    Placement() noexcept {
#if defined(__linux__)
        int here = sched_getcpu();
        if (here < 0 || here >= CPU_SETSIZE || pthread_getaffinity_np(pthread_self(), sizeof(own_), &own_) != 0) return;
        elsewhere_ = own_;
        CPU_CLR(here, &elsewhere_);
        known_ = CPU_ISSET(here, &own_) && CPU_COUNT(&elsewhere_) > 0;
#endif
    }

    // Moves a thread just started off the caller's CPU.
    void move_off_caller([[maybe_unused]] std::thread& thread) const noexcept {
#if defined(__linux__)
        if (known_) pthread_setaffinity_np(thread.native_handle(), sizeof(elsewhere_), &elsewhere_);
#endif
    }

    // Gives the calling (helper) thread the caller's CPUs again.
    void restore_here() const noexcept {
#if defined(__linux__)
        if (known_) pthread_setaffinity_np(pthread_self(), sizeof(own_), &own_);
#endif
    }

  private:
#if defined(__linux__)
    cpu_set_t own_{}, elsewhere_{};
#endif
    bool known_ = false;
};

}  // namespace detail

// Runs work(0) on the calling thread and work(1) .. work(threads - 1) on threads of their own, and
// returns when all have; then rethrows the first exception any of them threw. A thread that cannot be
// started leaves its part to the calling thread.
template <class Work>
void run_on_threads(std::size_t threads, Work&& work) {
    std::vector<std::exception_ptr> failures(threads);
    auto guarded = [&](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    detail::Placement placement;
    std::vector<std::thread> helpers;
    std::vector<std::size_t> left;  // reserved, so that a part left over never allocates while helpers run
    helpers.reserve(threads);
    left.reserve(threads);
    for (std::size_t part = 1; part < threads; ++part) {
        try {
            helpers.emplace_back([&, part] {
                placement.restore_here();
                guarded(part);
            });
            placement.move_off_caller(helpers.back());
        } catch (...) {  // std::system_error, or std::bad_alloc for the thread's state
            left.push_back(part);
        }
    }
    if (threads > 0) guarded(0);
    for (std::size_t part : left) guarded(part);
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk
