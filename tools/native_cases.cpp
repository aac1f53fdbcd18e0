// The engine's own table of cases, without Python: seeded matrices (dense in both orders, CSC and CSR,
// float and double values, 32- and 64-bit indices, ordinary and tie-heavy values), each chunk test under
// every option and against the rest or a reference, the group statistics, and the CSR to CSC conversion.
// Every result is printed bit for bit (hexadecimal floats), one line per array, so that two builds (two
// instruction-set levels, two machines) are compared by comparing their outputs. tools/cross-aarch64
// builds it for aarch64 and runs it under qemu against this machine's build.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dense_ovo/chunk.h"
#include "dense_ovr/chunk.h"
#include "group_stats.h"
#include "sparse/csr_to_csc.h"
#include "sparse_ovo/chunk.h"
#include "sparse_ovr/chunk.h"

namespace {

using namespace vesk;

// splitmix64: the same numbers on every machine.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

void print(const std::string& name, const nd::Array2<double>& values) {
    std::printf("%s", name.c_str());
    nd::Array2<double>& array = const_cast<nd::Array2<double>&>(values);
    nd::View2<double> view = array.view();
    for (std::size_t r = 0; r < view.rows; ++r)
        for (std::size_t c = 0; c < view.cols; ++c) std::printf(" %a", view(r, c));
    std::printf("\n");
}

template <class T>
void print_values(const std::string& name, const T* values, std::size_t n) {
    std::printf("%s", name.c_str());
    for (std::size_t k = 0; k < n; ++k) std::printf(" %a", static_cast<double>(values[k]));
    std::printf("\n");
}

template <class I>
void print_indices(const std::string& name, const I* values, std::size_t n) {
    std::printf("%s", name.c_str());
    for (std::size_t k = 0; k < n; ++k) std::printf(" %" PRId64, static_cast<std::int64_t>(values[k]));
    std::printf("\n");
}

template <class R>
void print_tests(const std::string& name, R&& result) {
    if (!result) {
        std::printf("%s error %s\n", name.c_str(), result.error().message.c_str());
        return;
    }
    const ChunkTests& tests = result.value();
    print(name + " p", tests.p_values);
    print(name + " U", tests.u_stats);
    print(name + " z", tests.z_scores);
    print(name + " fc", tests.fold_changes);
}

// Groups of a case: codes of every row, sizes, the rows of each group, and its container.
struct Groups {
    std::vector<std::size_t> codes, counts, indices, indptr;
    GroupContainer container(std::ptrdiff_t reference) const {
        return {{codes.data(), codes.size(), 1},
                {counts.data(), counts.size(), 1},
                {indices.data(), indices.size(), 1},
                {indptr.data(), indptr.size(), 1},
                reference};
    }
};

Groups make_groups(Random& random, std::size_t rows, std::size_t groups) {
    Groups out;
    out.codes.resize(rows);
    out.counts.assign(groups, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        // Uneven sizes, every group at least once when there are rows enough.
        std::size_t g = r < groups ? r : std::min(random.below(groups * 2) / 2 + random.below(2), groups - 1);
        out.codes[r] = g;
        ++out.counts[g];
    }
    out.indptr.assign(groups + 1, 0);
    for (std::size_t g = 0; g < groups; ++g) out.indptr[g + 1] = out.indptr[g] + out.counts[g];
    std::vector<std::size_t> next(out.indptr.begin(), out.indptr.end() - 1);
    out.indices.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) out.indices[next[out.codes[r]]++] = r;
    return out;
}

template <class T, class I>
void run_case(int id, Random& random, std::size_t rows, std::size_t cols, double density, bool ties) {
    std::string tag = "case " + std::to_string(id);
    // Dense, column-major: log1p of counts, or few distinct levels.
    std::vector<T> dense(rows * cols, T(0));
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r)
            if (random.uniform() < density) {
                double count = 1.0 + static_cast<double>(random.below(ties ? 3 : 40));
                dense[c * rows + r] = static_cast<T>(ties ? count / 2.0 : std::log1p(count * random.uniform() * 3.0));
            }
    // CSC and CSR of it.
    std::vector<T> csc_data, csr_data;
    std::vector<I> csc_indices, csc_indptr{0}, csr_indices, csr_indptr{0};
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t r = 0; r < rows; ++r)
            if (dense[c * rows + r] != T(0)) {
                csc_data.push_back(dense[c * rows + r]);
                csc_indices.push_back(static_cast<I>(r));
            }
        csc_indptr.push_back(static_cast<I>(csc_data.size()));
    }
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c)
            if (dense[c * rows + r] != T(0)) {
                csr_data.push_back(dense[c * rows + r]);
                csr_indices.push_back(static_cast<I>(c));
            }
        csr_indptr.push_back(static_cast<I>(csr_data.size()));
    }
    sparse::Shape shape{rows, cols};
    sparse::CSCMatrix<T, I> csc;
    csc.data = {csc_data.data(), csc_data.size(), 1};
    csc.indices = {csc_indices.data(), csc_indices.size(), 1};
    csc.indptr = {csc_indptr.data(), csc_indptr.size(), 1};
    csc.shape = shape;
    sparse::CSRMatrix<T, I> csr;
    csr.data = {csr_data.data(), csr_data.size(), 1};
    csr.indices = {csr_indices.data(), csr_indices.size(), 1};
    csr.indptr = {csr_indptr.data(), csr_indptr.size(), 1};
    csr.shape = shape;
    nd::View2<const T> columns{dense.data(), rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};

    std::size_t n_groups = 2 + random.below(4);
    Groups groups = make_groups(random, rows, n_groups);
    std::size_t lb = random.below(cols / 2 + 1), ub = cols - random.below(cols / 3 + 1);
    const char* alternatives[] = {"two-sided", "greater", "less"};
    for (int variant = 0; variant < 4; ++variant) {
        TestOptions options{variant % 2 == 0, variant >= 2, variant != 1, variant < 3,
                            Alternative(alternatives[(id + variant) % 3])};
        std::string name = tag + " options " + std::to_string(variant);
        GroupContainer rest = groups.container(-1);
        GroupContainer reference = groups.container(static_cast<std::ptrdiff_t>(random.below(n_groups)));
        print_tests(name + " dense ovr", DenseOneVsRest{}(columns, lb, ub, rest, options));
        print_tests(name + " dense ovo", DenseOneVsReference{}(columns, lb, ub, reference, options));
        print_tests(name + " csc ovr", sparse::OneVsRest{}(csc, lb, ub, rest, options));
        print_tests(name + " csc ovo", sparse::OneVsReference{}(csc, lb, ub, reference, options));
        print_tests(name + " csr ovr", sparse::OneVsRest{}(csr, lb, ub, rest, options));
        print_tests(name + " csr ovo", sparse::OneVsReference{}(csr, lb, ub, reference, options));
    }
    GroupContainer all = groups.container(-1);
    for (auto [kind, stats] :
         {std::pair{"dense", group_stats(columns, lb, ub, all)}, std::pair{"csc", group_stats(csc, lb, ub, all)},
          std::pair{"csr", group_stats(csr, lb, ub, all)}}) {
        std::string name = tag + " stats " + kind;
        if (!stats) {
            std::printf("%s error %s\n", name.c_str(), stats.error().message.c_str());
            continue;
        }
        print(name + " sums", stats.value().sums);
        print(name + " squares", stats.value().squares);
        print(name + " nonzero", stats.value().nonzero);
    }
    std::size_t nnz = sparse::stored_entries(csr);
    std::vector<T> data(nnz);
    std::vector<I> indices(nnz), indptr(cols + 1);
    sparse::csr_to_csc(csr, nnz, data.data(), indices.data(), indptr.data(), 1 + random.below(3));
    print_values(tag + " csr_to_csc data", data.data(), nnz);
    print_indices(tag + " csr_to_csc indices", indices.data(), nnz);
    print_indices(tag + " csr_to_csc indptr", indptr.data(), cols + 1);
}

}  // namespace

int main() {
    Random random{20261215};
    int id = 0;
    // Sizes around the engine's switches: short columns (comparison sorts), long ones (radix and vector
    // sorts), the sparse tests' zero blocks.
    const std::size_t sizes[][2] = {{7, 3}, {40, 5}, {300, 6}, {2500, 4}, {20000, 3}};
    for (auto [rows, cols] : sizes)
        for (bool ties : {false, true}) {
            double density = 0.05 + random.uniform() * 0.5;
            run_case<float, std::int32_t>(id++, random, rows, cols, density, ties);
            run_case<double, std::int64_t>(id++, random, rows, cols, density, ties);
            run_case<float, std::int64_t>(id++, random, rows, cols, density, ties);
        }
    return 0;
}
