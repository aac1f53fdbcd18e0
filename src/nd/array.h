// Owned one- and two-dimensional arrays, zero-filled at creation; two-dimensional ones are row- or
// column-major and hand out strided views of themselves.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <unistd.h>

#include "view.h"

namespace vesk::nd {

// rows * cols, refusing a product that does not fit a size (a wrapped-around width, for instance).
inline std::size_t checked_area(std::size_t rows, std::size_t cols) {
    if (rows != 0 && cols > std::numeric_limits<std::size_t>::max() / rows)
        throw Panic(format("capacity overflow: {} x {} elements", rows, cols));
    return rows * cols;
}

// The machine's physical memory in bytes.
inline std::size_t physical_memory() {
    static const std::size_t bytes = [] {
        long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
        return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                     : std::numeric_limits<std::size_t>::max();
    }();
    return bytes;
}

// The allocator of every owned array: a single request larger than the machine's memory fails at once
// with bad_alloc (MemoryError for the caller) instead of being granted lazily and filled until the
// process is killed.
template <class T>
struct Allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Allocator<U>;
    };
    Allocator() = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > physical_memory() / sizeof(T)) throw std::bad_alloc();
        return std::allocator<T>::allocate(n);
    }
};

// An allocator that also leaves new elements of trivial type uninitialised, for buffers that are
// written in full before they are read.
template <class T>
struct DefaultInit : Allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInit<U>;
    };
    DefaultInit() = default;
    template <class U>
    DefaultInit(const DefaultInit<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
        else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using Buffer = std::vector<T, DefaultInit<T>>;

// The row positions an argsort returns.
using IndexVector = Buffer<std::size_t>;

template <class T>
class Array1 {
  public:
    Array1() = default;
    explicit Array1(std::size_t len) : values_(len) {}

    std::size_t size() const noexcept { return values_.size(); }
    T* data() noexcept { return values_.data(); }
    const T* data() const noexcept { return values_.data(); }
    T& operator[](std::size_t i) noexcept { return values_[i]; }
    const T& operator[](std::size_t i) const noexcept { return values_[i]; }

    View1<T> view() noexcept { return {values_.data(), values_.size(), 1}; }
    View1<const T> view() const noexcept { return {values_.data(), values_.size(), 1}; }

  private:
    std::vector<T, Allocator<T>> values_;
};

enum class Order { row_major, col_major };

template <class T>
class Array2 {
  public:
    Array2() = default;
    Array2(std::size_t rows, std::size_t cols, Order order)
        : values_(checked_area(rows, cols)), rows_(rows), cols_(cols), order_(order) {}

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    Order order() const noexcept { return order_; }
    T* data() noexcept { return values_.data(); }
    const T* data() const noexcept { return values_.data(); }

    View2<T> view() noexcept { return make_view(values_.data()); }
    View2<const T> view() const noexcept { return make_view(values_.data()); }

  private:
    template <class U>
    View2<U> make_view(U* base) const noexcept {
        auto r = static_cast<std::ptrdiff_t>(rows_), c = static_cast<std::ptrdiff_t>(cols_);
        if (order_ == Order::row_major) return {base, rows_, cols_, c, 1};
        return {base, rows_, cols_, 1, r};
    }

    std::vector<T, Allocator<T>> values_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    Order order_ = Order::row_major;
};

}  // namespace vesk::nd
