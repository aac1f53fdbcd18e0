// Calling frame of every exported function: the signature declared once, fast-call argument matching,
// conversion of each argument by the converter of its C++ type, and result conversion.
//
// A function is exported as
//     PyMethodDef my_vesk_method = method<Signature<"my_vesk", "x", "y">, &my_vesk>();
// where `my_vesk` is a plain C++ function whose parameter types pick the converters (Arg<T>) and whose
// return value is turned into a Python object by to_python().
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "errors.h"
#include "ref.h"

namespace vesk::binding {

template <std::size_t N>
struct FixedString {
    char chars[N]{};
    constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }
    static constexpr std::size_t length = N - 1;
};

// The name and ordered parameter names of a function. Its docstring is exactly the text signature,
// "name(a, b)\n--\n\n", so that inspect.signature reports the parameters and nothing else is documented.
template <FixedString Name, FixedString... Params>
struct Signature {
    static constexpr std::size_t arity = sizeof...(Params);
    static constexpr const char* name = Name.chars;
    static constexpr std::array<const char*, arity> params{Params.chars...};

  private:
    static constexpr std::size_t doc_length =
        Name.length + 2 + (0 + ... + Params.length) + (arity > 0 ? 2 * (arity - 1) : 0) + 5;

    static constexpr std::array<char, doc_length + 1> make_doc() {
        std::array<char, doc_length + 1> out{};
        std::size_t at = 0;
        auto put = [&](const char* text, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) out[at++] = text[i];
        };
        put(Name.chars, Name.length);
        put("(", 1);
        bool first = true;
        ((put(first ? "" : ", ", first ? 0 : 2), put(Params.chars, Params.length), first = false), ...);
        put(")\n--\n\n", 6);
        return out;
    }
    static constexpr auto doc_text = make_doc();

  public:
    static constexpr const char* doc = doc_text.data();
};

// Converter of one argument type. Each specialisation has `static T convert(PyObject*)`, which either
// returns the value or throws (PythonError with the indicator set, or Panic for a refused access).
template <class T>
struct Arg;

template <>
struct Arg<std::size_t> {  // size: a non-negative integer that fits a machine word
    static std::size_t convert(PyObject* object);
};
template <>
struct Arg<double> {  // float: anything with __float__ or __index__, not a string
    static double convert(PyObject* object);
};
template <>
struct Arg<bool> {  // bool: Python's bool or NumPy's boolean scalar
    static bool convert(PyObject* object);
};
template <>
struct Arg<std::string> {  // str: a Python str, as UTF-8
    static std::string convert(PyObject* object);
};
template <>
struct Arg<PyObject*> {  // any object, borrowed for the call
    static PyObject* convert(PyObject* object) { return object; }
};

// Result conversion: ToPython<T>::convert returns a new reference or throws. Later headers add
// specialisations for their result types.
template <class T>
struct ToPython;

template <class T>
PyObject* to_python(T&& value) {
    return ToPython<std::remove_cvref_t<T>>::convert(std::forward<T>(value));
}

template <>
struct ToPython<double> {
    static PyObject* convert(double value) { return check(PyFloat_FromDouble(value)); }
};
template <>
struct ToPython<std::size_t> {
    static PyObject* convert(std::size_t value) { return check(PyLong_FromSize_t(value)); }
};
template <>
struct ToPython<bool> {
    static PyObject* convert(bool value) { return Py_NewRef(value ? Py_True : Py_False); }
};
template <>
struct ToPython<Ref> {
    static PyObject* convert(Ref object) { return object.release(); }
};

// A tuple of the converted items, in order; no reference leaks if a later item fails to convert.
template <class... Ts>
PyObject* to_python_tuple(Ts&&... items) {
    std::array<Ref, sizeof...(Ts)> refs{Ref::steal(to_python(std::forward<Ts>(items)))...};
    PyObject* tuple = check(PyTuple_New(sizeof...(Ts)));
    for (std::size_t i = 0; i < refs.size(); ++i) PyTuple_SET_ITEM(tuple, i, refs[i].release());
    return tuple;
}
template <class A, class B>
struct ToPython<std::pair<A, B>> {
    static PyObject* convert(std::pair<A, B> pair) {
        return to_python_tuple(std::move(pair.first), std::move(pair.second));
    }
};
template <class... Ts>
struct ToPython<std::tuple<Ts...>> {
    static PyObject* convert(std::tuple<Ts...> tuple) {
        return std::apply([](auto&&... items) { return to_python_tuple(std::move(items)...); }, std::move(tuple));
    }
};

namespace detail {

// Matches fast-call arguments to the parameter names: slots[i] receives the argument of parameter i.
// Missing, duplicated and unknown arguments raise TypeError before anything is converted.
void match_arguments(const char* function, const char* const* params, std::size_t arity, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// Re-raises a pending TypeError as "argument 'NAME': MESSAGE"; other errors pass unchanged.
[[noreturn]] void reraise_conversion_error(const char* param);

template <class T>
T convert_argument(PyObject* object, const char* param) {
    try {
        return Arg<T>::convert(object);
    } catch (const PythonError&) {
        reraise_conversion_error(param);
    }
}

template <class F>
struct Traits;
template <class R, class... A>
struct Traits<R (*)(A...)> {
    using Return = R;
    using Values = std::tuple<std::remove_cvref_t<A>...>;
};

template <class Sig, auto Body, std::size_t... I>
PyObject* convert_and_run(PyObject* const* slots, std::index_sequence<I...>) {
    using T = Traits<decltype(Body)>;
    // Braced initialisation converts left to right; if one conversion throws, the values already
    // converted are destroyed, which releases their array registrations.
    typename T::Values values{
        convert_argument<std::tuple_element_t<I, typename T::Values>>(slots[I], Sig::params[I])...};
    if constexpr (std::is_void_v<typename T::Return>) {
        Body(std::get<I>(values)...);
        return Py_NewRef(Py_None);
    } else {
        return to_python(Body(std::get<I>(values)...));
    }
}

template <class Sig, auto Body>
PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        std::array<PyObject*, Sig::arity + 1> slots{};
        match_arguments(Sig::name, Sig::params.data(), Sig::arity, args, nargs, kwnames, slots.data());
        return convert_and_run<Sig, Body>(slots.data(), std::make_index_sequence<Sig::arity>{});
    } catch (...) {
        return translate_current_exception();
    }
}

}  // namespace detail

template <class Sig, auto Body>
PyMethodDef method() {
    auto entry = &detail::fastcall<Sig, Body>;
    return {Sig::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
            METH_FASTCALL | METH_KEYWORDS, Sig::doc};
}

}  // namespace vesk::binding
