// Matching NumPy arrays to typed views, the access registry, and adopted result buffers.
#include "arrays.h"

#include <algorithm>
#include <string>

namespace vesk::binding {

namespace {

// The range [lo, hi) is in bytes. The id identifies an entry because its index can change when
// another one is removed.
struct Registration {
    std::uint64_t id;
    std::uintptr_t lo, hi;
    bool exclusive;
};

// The registrations of every running call in the process. Guarded by the interpreter lock: it is
// only touched while converting arguments and while releasing them, never inside a computation.
struct AccessRegistry {
    std::vector<Registration> entries;
    // Incremented before use, so the first id is 1 and 0 stays free to mean "nothing registered".
    std::uint64_t last_id = 0;
};

// Each module links its own copy of this file: vesk_backend uses its registry, vesk._kernels replaces the
// pointer with vesk_backend's when it is imported (the layout is the same: one source, one build).
AccessRegistry own_registry;
// All access goes through this pointer, which lets adoption redirect every later Borrow at once.
AccessRegistry* registry = &own_registry;

// PyCapsule_Import splits this at the last dot into module and attribute, so it must agree with
// the module name and with the attribute set in publish_access_registry.
constexpr const char* registry_capsule = "vesk_backend._access_registry";

const char* dtype_name(int typenum) {
    switch (typenum) {
        case NPY_FLOAT32: return "float32";
        case NPY_FLOAT64: return "float64";
        case NPY_INT32: return "int32";
        case NPY_INT64: return "int64";
        case NPY_UINTP: return "uintp";
        default: return "?";
    }
}

// Produces messages such as "a 1-dimensional array of dtype int64 cannot be converted to a
// 2-dimensional array of float32", with `reason` appended. Each caller relies on it not returning.
[[noreturn]] void refuse(PyObject* object, int ndim, int typenum, const char* reason) {
    Ref got;
    if (PyArray_Check(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
        if (!dtype) throw_python_error();
        got = Ref::steal(PyUnicode_FromFormat("a %d-dimensional array of dtype %U%s", PyArray_NDIM(array), dtype.get(),
                                              PyArray_ISNOTSWAPPED(array) ? "" : " (byte-swapped)"));
    } else {
        got = Ref::steal(PyUnicode_FromFormat("an object of type '%.200s'", Py_TYPE(object)->tp_name));
    }
    if (!got) throw_python_error();
    PyErr_Format(PyExc_TypeError, "%U cannot be converted to a %d-dimensional array of %s%s", got.get(), ndim,
                 dtype_name(typenum), reason);
    throw_python_error();
}

}  // namespace

bool publish_access_registry(PyObject* module) {
    // No destructor is given because the registry has static storage. The capsule stores the name
    // pointer without copying it, so that string must be static too.
    Ref capsule = Ref::steal(PyCapsule_New(registry, registry_capsule, nullptr));
    return capsule && PyModule_AddObjectRef(module, "_access_registry", capsule.get()) == 0;
}

// Must run before this module registers any array: an entry made in the old registry would not be
// found in the new one at release. On failure the pointer is unchanged.
bool adopt_access_registry() {
    auto* shared = static_cast<AccessRegistry*>(PyCapsule_Import(registry_capsule, 0));
    if (shared == nullptr) return false;
    registry = shared;
    return true;
}

Borrow::Borrow(std::uintptr_t lo, std::uintptr_t hi, bool exclusive) {
    for (const Registration& other : registry->entries) {
        // Ranges that merely touch do not overlap: [0, 16) and [16, 32) can both be exclusive. The
        // test compares whole spans, so two interleaved columns of a row-major matrix count as
        // overlapping although they share no element.
        bool overlaps = lo < other.hi && other.lo < hi;
        if (overlaps && (exclusive || other.exclusive))
            throw Panic(
                "array access refused: the array's memory is in use by another argument or call: "
                "AlreadyBorrowed");
    }
    // Reached only after the whole scan, so a refused access leaves no entry behind.
    registry->entries.push_back({++registry->last_id, lo, hi, exclusive});
    id_ = registry->last_id;
}

// The temporary takes over the other id and swaps it in, then its destructor unregisters the entry
// this object held before. Self-move keeps the entry.
Borrow& Borrow::operator=(Borrow&& other) noexcept {
    Borrow(std::move(other)).swap_into(*this);
    return *this;
}

void Borrow::swap_into(Borrow& other) noexcept { std::swap(id_, other.id_); }

Borrow::~Borrow() {
    // Default-constructed, moved-from and empty-array borrows have nothing to remove.
    if (id_ == 0) return;
    std::vector<Registration>& entries = registry->entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Registration& r) { return r.id == id_; });
    // The last entry fills the gap, which avoids shifting the rest; the order of entries carries
    // no meaning.
    if (it != entries.end()) {
        *it = entries.back();
        entries.pop_back();
    }
}

namespace detail {

PyArrayObject* match_array(PyObject* object, int ndim, int typenum, std::size_t itemsize, std::size_t alignment,
                           std::ptrdiff_t* strides) {
    if (!PyArray_Check(object)) refuse(object, ndim, typenum, "");
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != ndim) refuse(object, ndim, typenum, "");
    Ref wanted = Ref::steal(check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum))));
    // Types are compared by equivalence, not by number, because two C integer types of the same
    // width have different type numbers in NumPy.
    bool same_type = PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(wanted.get())) &&
                     PyArray_ISNOTSWAPPED(array);
    if (!same_type) refuse(object, ndim, typenum, "");

    bool empty = PyArray_SIZE(array) == 0;
    // A row-major float32 array of shape (3, 4) has byte strides 16 and 4, which become 4 and 1. A
    // reversed axis gives a negative stride. The item size is cast to a signed type so that the
    // remainder and the quotient stay correct for negative strides.
    for (int d = 0; d < ndim; ++d) {
        npy_intp stride = PyArray_STRIDE(array, d);
        // A stride along an axis of length 0 or 1 is never used; NumPy does not keep it meaningful.
        if (empty || PyArray_DIM(array, d) <= 1) {
            strides[d] = 0;
        } else if (stride % static_cast<npy_intp>(itemsize) != 0) {
            // Happens for a float32 field inside a 6-byte record, whose stride of 6 cannot be
            // expressed in elements.
            refuse(object, ndim, typenum, ": its strides are not a multiple of the element size");
        } else {
            strides[d] = stride / static_cast<npy_intp>(itemsize);
        }
    }
    // An aligned first element together with whole-element strides makes every element aligned. An
    // empty array has no element to read, so its pointer is not tested.
    if (!empty && reinterpret_cast<std::uintptr_t>(PyArray_DATA(array)) % alignment != 0)
        refuse(object, ndim, typenum, ": its data is not aligned");
    return array;
}

Borrow borrow_array(PyArrayObject* array, bool exclusive) {
    // Tested before the empty case, so a read-only array is refused as a writable argument even
    // when it has no elements.
    if (exclusive && !PyArray_ISWRITEABLE(array))
        throw Panic("array access refused: the array is read-only: NotWriteable");
    if (PyArray_SIZE(array) == 0) return Borrow();  // spans no memory, conflicts with nothing
    auto lo = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    // Starts with the first element alone; each axis then extends the span by the distance to its
    // last element.
    auto hi = lo + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
    for (int d = 0; d < PyArray_NDIM(array); ++d) {
        auto reach = static_cast<std::intptr_t>(PyArray_DIM(array, d) - 1) * PyArray_STRIDE(array, d);
        // Negative strides extend downwards. Five float32 values with byte stride -4 and data at
        // 1016 have a reach of -16, giving [1000, 1020). An axis of length 1 or stride 0 adds
        // nothing.
        if (reach < 0) lo -= static_cast<std::uintptr_t>(-reach);
        else hi += static_cast<std::uintptr_t>(reach);
    }
    return Borrow(lo, hi, exclusive);
}

}  // namespace detail

PyObject* adopt_index_vector(nd::IndexVector&& indices) {
    // The vector moves to the heap so that its buffer can outlive this call.
    auto* owned = new nd::IndexVector(std::move(indices));
    // The capsule name is null both here and in the destructor; the two must match or the pointer
    // lookup fails. From here on, any failure frees the vector through the capsule.
    Ref capsule = Ref::steal(PyCapsule_New(owned, nullptr, [](PyObject* self) {
        delete static_cast<nd::IndexVector*>(PyCapsule_GetPointer(self, nullptr));
    }));
    // Without a capsule no destructor will run, so the vector is deleted by hand.
    if (!capsule) {
        delete owned;
        throw_python_error();
    }
    npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
    // An empty vector may have no buffer; NumPy then allocates its own (empty) one.
    Ref array = Ref::steal(check(PyArray_SimpleNewFromData(1, dims, NPY_UINTP, owned->data())));
    // PyArray_SetBaseObject steals the capsule, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        throw_python_error();
    return array.release();
}

// Works for any object with a suitable dtype attribute, not just arrays; little-endian float32
// gives "<f4".
std::string dtype_text(PyObject* object) {
    Ref dtype = Ref::steal(check(PyObject_GetAttrString(object, "dtype")));
    Ref text = Ref::steal(check(PyObject_GetAttrString(dtype.get(), "str")));
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "dtype.str should be a str, got '%.200s'", Py_TYPE(text.get())->tp_name);
        throw_python_error();
    }
    Py_ssize_t len = 0;
    const char* chars = check(PyUnicode_AsUTF8AndSize(text.get(), &len));
    // The characters belong to `text`, which is released on return, so they are copied.
    return std::string(chars, static_cast<std::size_t>(len));
}

}  // namespace vesk::binding
