// The vector quicksort, written once over a vector type V and included by vector_sort.cpp once per
// instruction set, inside that set's namespace and target region (so every function here is compiled
// for it), after the set's vector types. No include guard: it is meant to be included more than once.
//
// V provides, for `lanes` unsigned integers of type U in a register `reg`:
//   load(p) (lanes items), load_padded(p, k) (k in 1..lanes items, the other lanes the largest U),
//   store_first(p, k, v) (the first k lanes, k in 0..lanes; nothing else is touched), broadcast(x),
//   min(a, b), max(a, b), swap<J>(v) (lane i takes lane i ^ J), blend<M>(lo, hi) (lane i from hi where
//   bit i of M is set), split(v, bound, dst, left, right) (the lanes below bound to dst[left ..), the
//   others to dst[.. right), both counts advanced; nothing else is touched), and split_in_gap(v, bound,
//   dst, left, right) (the same where right - left >= 2 lanes: it may also write anywhere in
//   dst[left, right), which the partition fills later).

template <class V>
struct VectorSort {
    using U = typename V::U;
    using reg = typename V::reg;
    static constexpr std::size_t lanes = V::lanes;
    // The sorting network's largest size, in registers: 8 registers of 8 or 16 lanes.
    static constexpr std::size_t network_regs = 8;
    static constexpr std::size_t network_items = lanes * network_regs;

    // Which lanes of register r take the larger item at the step (K, J) of a bitonic sort: where
    // the item's place and its partner's are in a block sorted upwards and it is the upper one, or in
    // a block sorted downwards and it is the lower one.
    static constexpr unsigned upper_lanes(std::size_t k, std::size_t j, std::size_t r) {
        unsigned mask = 0;
        for (std::size_t i = 0; i < lanes; ++i) {
            std::size_t place = r * lanes + i;
            if (((place & j) != 0) != ((place & k) != 0)) mask |= 1u << i;
        }
        return mask;
    }

    // One compare-exchange step (K, J) of the bitonic sort of R registers, as one sequence of lanes.
    template <std::size_t R, std::size_t K, std::size_t J>
    [[gnu::always_inline]] static inline void step(reg* v) {
        [&]<std::size_t... r>(std::index_sequence<r...>) {
            if constexpr (J >= lanes) {
                // Partners sit in the same lane of another register; a block's direction is the
                // register's.
                auto exchange = [&](std::size_t lo_reg) {
                    std::size_t hi_reg = lo_reg | (J / lanes);
                    reg lo = V::min(v[lo_reg], v[hi_reg]), hi = V::max(v[lo_reg], v[hi_reg]);
                    bool upwards = ((lo_reg * lanes) & K) == 0;
                    v[lo_reg] = upwards ? lo : hi;
                    v[hi_reg] = upwards ? hi : lo;
                };
                (((r & (J / lanes)) == 0 ? exchange(r) : void()), ...);
            } else {
                auto exchange = [&]<std::size_t reg_index>() {
                    reg partner = V::template swap<J>(v[reg_index]);
                    reg lo = V::min(v[reg_index], partner), hi = V::max(v[reg_index], partner);
                    v[reg_index] = V::template blend<upper_lanes(K, J, reg_index)>(lo, hi);
                };
                (exchange.template operator()<r>(), ...);
            }
        }(std::make_index_sequence<R>{});
    }

    template <std::size_t R, std::size_t K, std::size_t J>
    [[gnu::always_inline]] static inline void merge(reg* v) {
        step<R, K, J>(v);
        if constexpr (J > 1) merge<R, K, J / 2>(v);
    }

    // Sorts the R * lanes items of v[R] ascending, in lane order from v[0].
    template <std::size_t R, std::size_t K = 2>
    [[gnu::always_inline]] static inline void network(reg* v) {
        merge<R, K, K / 2>(v);
        if constexpr (K < R * lanes) network<R, K * 2>(v);
    }

    // Sorts src[n] (n at most R * lanes) into dst[n]; src and dst may be the same array.
    template <std::size_t R>
    static void sort_in_registers(const U* src, U* dst, std::size_t n) {
        reg v[R];
        for (std::size_t r = 0; r < R; ++r) {
            std::size_t from = r * lanes;
            v[r] = from < n ? V::load_padded(src + from, std::min(lanes, n - from)) : V::broadcast(~U{0});
        }
        network<R>(v);
        for (std::size_t r = 0; r < R && r * lanes < n; ++r)
            V::store_first(dst + r * lanes, std::min(lanes, n - r * lanes), v[r]);
    }

    static void sort_small(const U* src, U* dst, std::size_t n) {
        if (n <= 1) {
            if (n == 1) dst[0] = src[0];
        } else if (n <= lanes) {
            sort_in_registers<1>(src, dst, n);
        } else if (n <= 2 * lanes) {
            sort_in_registers<2>(src, dst, n);
        } else if (n <= 4 * lanes) {
            sort_in_registers<4>(src, dst, n);
        } else {
            sort_in_registers<8>(src, dst, n);
        }
    }

    // Moves src[n] to dst[n], the items below `bound` first (in the order met) and the others after
    // them (in reverse); returns how many are below.
    static std::size_t partition(const U* src, U* dst, std::size_t n, U bound) {
        reg b = V::broadcast(bound);
        std::size_t left = 0, right = n, i = 0;
        // right - left is n - i: while two vectors are still to come, the gap holds whole stores.
        for (; i + 2 * lanes <= n; i += lanes) V::split_in_gap(V::load(src + i), b, dst, left, right);
        for (; i + lanes <= n; i += lanes) V::split(V::load(src + i), b, dst, left, right);
        for (; i < n; ++i) {
            U x = src[i];
            if (x < bound) dst[left++] = x;
            else dst[--right] = x;
        }
        return left;
    }

    static U median3(U a, U b, U c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

    static U pivot_of(const U* items, std::size_t n) {
        std::size_t s = n / 8;
        if (n < 512) return median3(items[s], items[n / 2], items[n - 1 - s]);
        std::size_t t = n / 16;
        return median3(median3(items[t], items[2 * t], items[3 * t]), median3(items[7 * t], items[8 * t], items[9 * t]),
                       median3(items[13 * t], items[14 * t], items[15 * t]));
    }

    // Sorts items[n] ascending with spare[n] as working memory. Each part is partitioned from the
    // buffer that holds it into the other one, so the parts move between the two buffers; every
    // finished part (sorted in registers, or all equal) is written to `items`.
    static void sort(U* items, U* spare, std::size_t n) {
        if (n <= network_items) {
            sort_small(items, items, n);
            return;
        }
        struct Part {
            std::size_t from, len;
            bool in_spare;
            unsigned depth;
        };
        // Past this depth the pivots have been bad too often: the part goes to an introsort. Each
        // level leaves at most one part waiting, so the stack never holds more than depth_limit + 2.
        unsigned depth_limit = 2 * static_cast<unsigned>(std::bit_width(n));
        Part stack[2 * 64 + 2];
        std::size_t top = 0;
        stack[top++] = {0, n, false, 0};
        while (top > 0) {
            Part part = stack[--top];
            U* src = (part.in_spare ? spare : items) + part.from;
            U* dst = (part.in_spare ? items : spare) + part.from;
            U* out = items + part.from;
            if (part.len <= network_items) {
                sort_small(src, out, part.len);
                continue;
            }
            if (part.depth >= depth_limit) {
                std::sort(src, src + part.len);
                if (src != out) std::copy_n(src, part.len, out);
                continue;
            }
            U pivot = pivot_of(src, part.len);
            std::size_t below = partition(src, dst, part.len, pivot);
            std::size_t done = 0;
            if (below == 0) {
                // The pivot is the smallest item: the items equal to it are done.
                done = pivot == ~U{0} ? part.len : partition(src, dst, part.len, pivot + 1);
                const U* equal = pivot == ~U{0} ? src : dst;
                if (equal != out) std::copy_n(equal, done, out);
                below = done;
            }
            if (below < part.len) stack[top++] = {part.from + below, part.len - below, !part.in_spare, part.depth + 1};
            if (done == 0) stack[top++] = {part.from, below, !part.in_spare, part.depth + 1};
        }
    }
};

// The packed items[n] as compact 32-bit items in compact[n] (see vector_sort_compact), or false when
// they do not fit; and back. The loops are plain, for the compiler to vectorise for the level.
inline bool pack_compact(const std::uint64_t* items, std::uint32_t* compact, std::size_t n, CompactForm& form) {
    std::uint64_t lowest = ~std::uint64_t{0}, highest = 0;
    std::uint32_t payloads = 0;
    for (std::size_t i = 0; i < n; ++i) {
        lowest = std::min(lowest, items[i]);
        highest = std::max(highest, items[i]);
        payloads |= static_cast<std::uint32_t>(items[i]);
    }
    auto bits = static_cast<int>(std::bit_width(payloads));
    auto base = static_cast<std::uint32_t>(lowest >> 32);
    std::uint64_t span = (highest >> 32) - base;
    if (bits == 32 || (span >> (32 - bits)) != 0) return false;
    for (std::size_t i = 0; i < n; ++i)
        compact[i] =
            ((static_cast<std::uint32_t>(items[i] >> 32) - base) << bits) | static_cast<std::uint32_t>(items[i]);
    form = {bits, base};
    return true;
}

inline void unpack_compact(std::uint64_t* items, const std::uint32_t* compact, std::size_t n, CompactForm form) {
    std::uint32_t payload_mask = (std::uint32_t{1} << form.bits) - 1;
    for (std::size_t i = 0; i < n; ++i)
        items[i] = (std::uint64_t{(compact[i] >> form.bits) + form.base} << 32) | (compact[i] & payload_mask);
}
