// The passes of pack_items, twice_ranks and against_reference (ranking_passes.h) over whole blocks of lanes,
// included into each level's namespace after its type `Lanes` (vector compares, selects and scans of
// unsigned 32-bit lanes), in a region compiled for the level. Not a header of its own: no include guard.

// The compact items' packing, ((key - lowest) << bits) | code, whole blocks of lanes and the rest one
// at a time.
void pack_items(std::uint32_t* keys, const std::uint32_t* codes, std::size_t n, std::uint32_t lowest, int bits) {
    using reg = Lanes::reg;
    constexpr std::size_t w = Lanes::lanes;
    __m128i shift = _mm_cvtsi32_si128(bits);
    reg base = Lanes::broadcast(lowest);
    std::size_t k = 0;
    for (; k + w <= n; k += w) {
        reg key = Lanes::shift_left(Lanes::sub(Lanes::load(keys + k), base), shift);
        Lanes::store(keys + k, Lanes::bit_or(key, Lanes::load(codes + k)));
    }
    scalar_pack_items(keys + k, codes + k, n - k, lowest, bits);
}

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
        reg scan = Lanes::scan_up<Lanes::max>(Lanes::select(Lanes::equal(keys, before), at, zero), zero);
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
        reg scan = Lanes::scan_down<Lanes::min>(Lanes::select(tied, past, none), none);
        reg ends = Lanes::min(scan, next_end);
        next_end = Lanes::min(next_end, Lanes::first_lane(scan));
        reg starts = Lanes::load(twice + i);
        Lanes::add_terms(terms, Lanes::invert(tied), Lanes::sub(past, starts));
        Lanes::store(twice + i, Lanes::add(Lanes::add(starts, ends), one));
    }
    scalar_ranks(sorted, 0, w, n, bits, Lanes::lane_0(next_end), twice, ties);
    tie_terms = ties + Lanes::sum_terms(terms);
}

// Both passes of against_reference: whole blocks of lanes from the second on, the first block and the
// items from v on one at a time. Each block's own scans do not wait on what is carried from the block
// before; a prefix maximum of (count + 1) at the run starts, 0 elsewhere, says where the block has one.
bool against_reference(const std::uint64_t* items, std::size_t n, std::uint32_t ref, std::uint32_t* twice,
                       std::uint32_t* place) {
    using reg = Lanes::reg;
    constexpr std::size_t w = Lanes::lanes;
    if (n <= 2 * w) {
        Forward ahead = scalar_forward(items, 0, n, ref, Forward{}, twice, place);
        if (!ahead.ascending) return false;
        scalar_backward(items, 0, n, n, ref, ahead.refs, Backward{}, twice, place);
        return true;
    }
    std::size_t v = (n - 1) / w * w;  // blocks [w, v) read their neighbours within [0, n)
    reg one = Lanes::broadcast(1), zero = Lanes::broadcast(0), reference = Lanes::broadcast(ref);

    Forward ahead = scalar_forward(items, 0, w, ref, Forward{}, twice, place);
    reg refs = Lanes::broadcast(ahead.refs), run_refs = Lanes::broadcast(ahead.run_refs);
    reg segment = Lanes::broadcast(ahead.segment);
    auto out_of_order = Lanes::equal(zero, one);  // none
    for (std::size_t i = w; i < v; i += w) {
        reg keys = Lanes::item_keys(items + i), codes = Lanes::item_codes(items + i);
        reg keys_before = Lanes::item_keys(items + i - 1), codes_before = Lanes::item_codes(items + i - 1);
        auto same_key = Lanes::equal(keys, keys_before);
        auto run_start = Lanes::invert(same_key);
        auto segment_start = Lanes::either(run_start, Lanes::invert(Lanes::equal(codes, codes_before)));
        out_of_order = Lanes::either(
            out_of_order,
            Lanes::either(Lanes::below(keys, keys_before), Lanes::both(same_key, Lanes::below(codes, codes_before))));
        reg is_ref = Lanes::select(Lanes::equal(codes, reference), zero, one);
        reg counted = Lanes::scan_up<Lanes::add>(is_ref, zero);
        reg before = Lanes::sub(counted, is_ref);
        reg started = Lanes::scan_up<Lanes::max>(Lanes::select(run_start, zero, Lanes::add(before, one)), zero);
        reg starts = Lanes::select(Lanes::invert(Lanes::equal(started, zero)), run_refs,
                                   Lanes::add(refs, Lanes::sub(started, one)));
        reg at = Lanes::add(Lanes::positions(), Lanes::broadcast(static_cast<std::uint32_t>(i)));
        reg scan = Lanes::scan_up<Lanes::max>(Lanes::select(segment_start, zero, at), zero);
        reg first = Lanes::max(scan, segment);
        Lanes::store(twice + i, starts);
        Lanes::store(place + i, Lanes::add(Lanes::sub(at, first), one));
        refs = Lanes::add(refs, Lanes::last_lane(counted));
        run_refs = Lanes::last_lane(starts);
        segment = Lanes::max(segment, Lanes::last_lane(scan));
    }
    ahead.refs = Lanes::lane_0(refs);
    ahead.run_refs = Lanes::lane_0(run_refs);
    ahead.segment = Lanes::lane_0(segment);
    ahead = scalar_forward(items, v, n, ref, ahead, twice, place);
    // The block from w checked its first item against item w - 1, which the scalar pass saw.
    if (!ahead.ascending || Lanes::any(out_of_order)) return false;
    std::uint32_t total = ahead.refs;

    Backward behind = scalar_backward(items, v, n, n, ref, total, Backward{}, twice, place);
    reg after = Lanes::broadcast(behind.refs_after), end_refs = Lanes::broadcast(behind.end_refs);
    reg all = Lanes::broadcast(total);
    for (std::size_t i = v; i > w;) {
        i -= w;
        reg keys = Lanes::item_keys(items + i), codes = Lanes::item_codes(items + i);
        auto run_end = Lanes::invert(Lanes::equal(keys, Lanes::item_keys(items + i + 1)));
        auto of_reference = Lanes::equal(codes, reference);
        reg is_ref = Lanes::select(of_reference, zero, one);
        reg counted = Lanes::scan_down<Lanes::add>(is_ref, zero);
        reg later = Lanes::sub(counted, is_ref);  // the reference's items after each, in the block
        reg ended = Lanes::scan_down<Lanes::max>(Lanes::select(run_end, zero, Lanes::add(later, one)), zero);
        reg ends = Lanes::select(Lanes::invert(Lanes::equal(ended, zero)), end_refs,
                                 Lanes::sub(Lanes::sub(all, after), Lanes::sub(ended, one)));
        reg starts = Lanes::load(twice + i), places = Lanes::load(place + i);
        Lanes::store(twice + i, Lanes::add(starts, ends));
        Lanes::store(place + i, Lanes::select(of_reference, Lanes::add(places, Lanes::sub(ends, starts)), places));
        after = Lanes::add(after, Lanes::first_lane(counted));
        end_refs = Lanes::first_lane(ends);
    }
    behind.refs_after = Lanes::lane_0(after);
    behind.end_refs = Lanes::lane_0(end_refs);
    scalar_backward(items, 0, w, n, ref, total, behind, twice, place);
    return true;
}
