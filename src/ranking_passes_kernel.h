// The passes of twice_ranks (ranking_passes.h) over whole blocks of lanes, included into each level's
// namespace after its type `Lanes` (vector compares, selects and scans of unsigned 32-bit lanes), in
// a region compiled for the level. Not a header of its own: no include guard.

// Both passes, and the items near either end one at a time: the first block (no item before it) and
// the items from v on (a block's neighbour past the end).
void twice_ranks(const std::uint32_t* sorted, std::size_t n, int bits, std::uint32_t* twice, double& tie_terms) {
    using reg = Lanes::reg;
    constexpr std::size_t w = Lanes::lanes;
    double ties = 0.0;
    if (n <= 2 * w) {
        scalar_starts(sorted, 0, n, bits, twice);
        scalar_ranks(sorted, 0, n, n, bits, static_cast<std::uint32_t>(n), twice, ties);
        tie_terms = ties;
        return;
    }
    std::size_t v = (n - 1) / w * w;  // blocks [w, v) read their neighbours within [0, n)
    __m128i shift = _mm_cvtsi32_si128(bits);
    reg one = Lanes::broadcast(1), zero = Lanes::broadcast(0), none = Lanes::broadcast(~std::uint32_t{0});

    // Forward: each item's run start, the greatest position up to it where the key changes.
    scalar_starts(sorted, 0, w, bits, twice);
    reg carry = Lanes::broadcast(twice[w - 1]);
    for (std::size_t i = w; i < v; i += w) {
        reg keys = Lanes::shift_right(Lanes::load(sorted + i), shift);
        reg before = Lanes::shift_right(Lanes::load(sorted + i - 1), shift);
        reg at = Lanes::add(Lanes::positions(), Lanes::broadcast(static_cast<std::uint32_t>(i)));
        // The block's own scan does not wait on the carry: only one max per block is carried.
        reg scan = Lanes::prefix_max(Lanes::select(Lanes::equal(keys, before), at, zero));
        Lanes::store(twice + i, Lanes::max(scan, carry));
        carry = Lanes::max(carry, Lanes::last_lane(scan));
    }
    scalar_starts(sorted, v, n, bits, twice);

    // Backward: each item's run end, the least position past it where the key changes; the twice
    // mid-rank start + end + 1, and t^3 - t at the end of every run.
    std::uint32_t end = scalar_ranks(sorted, v, n, n, bits, static_cast<std::uint32_t>(n), twice, ties);
    reg next_end = Lanes::broadcast(end);
    Lanes::TieTerms terms = Lanes::no_terms();
    for (std::size_t i = v; i > w;) {
        i -= w;
        reg keys = Lanes::shift_right(Lanes::load(sorted + i), shift);
        reg after = Lanes::shift_right(Lanes::load(sorted + i + 1), shift);
        auto tied = Lanes::equal(keys, after);
        reg past = Lanes::add(Lanes::add(Lanes::positions(), Lanes::broadcast(static_cast<std::uint32_t>(i))), one);
        reg scan = Lanes::suffix_min(Lanes::select(tied, past, none));
        reg ends = Lanes::min(scan, next_end);
        next_end = Lanes::min(next_end, Lanes::first_lane(scan));
        reg starts = Lanes::load(twice + i);
        Lanes::add_terms(terms, Lanes::invert(tied), Lanes::sub(past, starts));
        Lanes::store(twice + i, Lanes::add(Lanes::add(starts, ends), one));
    }
    scalar_ranks(sorted, 0, w, n, bits, Lanes::lane_0(next_end), twice, ties);
    tie_terms = ties + Lanes::sum_terms(terms);
}
