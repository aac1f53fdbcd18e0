// Python entry point that puts a panel of columns together from blocks of rows in CSC form: each
// block's run of each column is copied to its place in the panel's arrays.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "../binding/args.h"
#include "../binding/arrays.h"
#include "../binding/dispatch.h"
#include "../binding/errors.h"
#include "../binding/gil.h"

namespace vesk {

namespace {

using Position = std::int64_t;

// What the copied runs hold: whether each run's rows are strictly ascending (no row out of order, none
// stored twice), and whether a stored value is zero.
struct Copied {
    bool ascending = true;
    bool zeros = false;
};

// Copies in[from, from + count) to out[to, to + count); both ranges were checked.
template <class T>
void copy_run(nd::View1<const T> in, std::size_t from, nd::View1<T> out, std::size_t to, std::size_t count) {
    if (in.stride == 1 && out.stride == 1) {
        std::copy_n(in.data + from, count, out.data + to);
        return;
    }
    for (std::size_t k = 0; k < count; ++k) out[to + k] = in[from + k];
}

// Copies column c's run rows_in/values_in[pointers[c], pointers[c + 1]) to rows_out/values_out from
// places[c] on, for every column c. Every pointer and place is read once and checked where it is used
// (the arrays may be rewritten by another thread meanwhile): a run outside its arrays aborts.
template <class T, class I>
Copied place(nd::View1<I> rows_out, nd::View1<T> values_out, nd::View1<const I> rows_in, nd::View1<const T> values_in,
             nd::View1<const Position> pointers, nd::View1<const Position> places) {
    if (pointers.len != places.len + 1)
        throw Panic(format("{} column pointers for {} places: one more pointer than places is needed", pointers.len,
                           places.len));
    if (rows_in.len != values_in.len || rows_out.len != values_out.len)
        throw Panic(format("rows and values of different lengths: {} and {} in, {} and {} out", rows_in.len,
                           values_in.len, rows_out.len, values_out.len));
    std::size_t n_in = rows_in.len, n_out = rows_out.len;
    Copied copied;
    Position first = pointers[0];
    for (std::size_t c = 0; c < places.len; ++c) {
        Position last = pointers[c + 1], at = places[c];
        if (first < 0 || last < first || static_cast<std::size_t>(last) > n_in)
            throw Panic(format("column {} has entries [{}, {}) of {}", c, first, last, n_in));
        std::size_t from = static_cast<std::size_t>(first), count = static_cast<std::size_t>(last - first);
        if (at < 0 || static_cast<std::size_t>(at) > n_out || count > n_out - static_cast<std::size_t>(at))
            throw Panic(format("column {}'s {} entries placed at {} of {}", c, count, at, n_out));
        std::size_t to = static_cast<std::size_t>(at);
        copy_run(rows_in, from, rows_out, to, count);
        copy_run(values_in, from, values_out, to, count);
        // The checks read the copies, which no other thread sees.
        const I* rows = rows_out.data + to * rows_out.stride;
        const T* values = values_out.data + to * values_out.stride;
        bool descending = false, zero = false;
        for (std::size_t k = 1; k < count; ++k)
            descending |= rows[(k - 1) * rows_out.stride] >= rows[k * rows_out.stride];
        for (std::size_t k = 0; k < count; ++k) zero |= values[k * values_out.stride] == T{0};
        copied.ascending &= !descending;
        copied.zeros |= zero;
        first = last;
    }
    return copied;
}

// (ascending, zeros) of the runs copied: see place(). The rows are int32 or int64 and the values float32
// or float64, the same types in and out.
std::pair<bool, bool> place_runs(PyObject* rows_out, PyObject* values_out, PyObject* rows_in, PyObject* values_in,
                                 const binding::ArrayArg<const Position, 1>& pointers,
                                 const binding::ArrayArg<const Position, 1>& places) {
    auto run = [&]<class T, class I>() {
        auto rows_to = binding::ArrayArg<I, 1>::take(rows_out);
        auto values_to = binding::ArrayArg<T, 1>::take(values_out);
        auto rows_from = binding::ArrayArg<const I, 1>::take(rows_in);
        auto values_from = binding::ArrayArg<const T, 1>::take(values_in);
        Copied copied = binding::without_gil([&] {
            return place<T, I>(rows_to.view(), values_to.view(), rows_from.view(), values_from.view(), pointers.view(),
                               places.view());
        });
        return std::pair{copied.ascending, copied.zeros};
    };
    std::string values = binding::dtype_text(values_out), rows = binding::dtype_text(rows_out);
    bool f32 = binding::detail::is_f32(values), f64 = binding::detail::is_f64(values);
    bool i32 = binding::detail::is_i32(rows), i64 = binding::detail::is_i64(rows);
    if (f32 && i32) return run.template operator()<float, std::int32_t>();
    if (f32 && i64) return run.template operator()<float, std::int64_t>();
    if (f64 && i32) return run.template operator()<double, std::int32_t>();
    if (f64 && i64) return run.template operator()<double, std::int64_t>();
    throw binding::CheckedError{
        format("Rows should be i32 or i64 and values f32 or f64, received {} and {}", rows, values)};
}

}  // namespace

PyMethodDef place_runs_method = binding::method<
    binding::Signature<"place_runs", "rows_out", "values_out", "rows_in", "values_in", "pointers", "places">,
    &place_runs>();

}  // namespace vesk
