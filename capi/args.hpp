// One declaration per callable, and the binding of its arguments.
//
// A callable is declared once: where it is (its qualified name "Module.callable", which its
// traceback entry shows and whose last part is the callable's own name; the source file and
// line), its parameters, as a struct of their values with the parameter names beside them,
// and its body. From that follow its method table entry (method_def<F>()), its text
// signature, its interned keywords and the binding of its arguments into the struct:
//
//     struct InsertArgs {
//         PyObject* file_path;
//         PyObject* code_to_add;
//         PyObject* target_line;
//         static constexpr std::array names{"file_path", "code_to_add", "target_line"};
//     };
//     Ref insert_after_line(const InsertArgs& args);
//     constinit capi::Function<InsertArgs> add_code_after_line{
//         guard, {"Add_strategy_Chromatrail.add_code_after_line", kSourceName, __LINE__}, insert_after_line};
//
// capi::Function is a METH_FASTCALL | METH_KEYWORDS callable whose parameters are all
// required; its doc is its text signature alone, "name(a, b)\n--\n\n", so that
// inspect.signature works while __doc__ stays None. Every parameter may come by position or
// by keyword. The binder makes one pass over the keywords, as msgspec's find_keyword and
// check_positional_nargs do, and reports, in this order:
//   1. more positional arguments than parameters:
//        "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", with "exactly";
//   2. a keyword that is not a string: "%s() keywords must be strings";
//   3. a missing parameter, with the number of parameters bound before it as the number
//      given, in the message of 1;
//   4. the first keyword, in the order given, that names no parameter, or one already bound
//      by position or by an earlier keyword:
//        "%s() got an unexpected keyword argument '%U'",
//        "%s() got multiple values for keyword argument '%U'".
//
// capi::ParsedFunction is a METH_VARARGS | METH_KEYWORDS callable with optional or
// keyword-only parameters, bound by the interpreter's own PyArg_ParseTupleAndKeywords with
// its messages; the format and the keyword list are made from the parameters, and the doc is
// the text signature, "name($module, a, *, b=False)\n--\n\n", followed by a summary.
#pragma once

#include "capi/entry.hpp"
#include "capi/module_guard.hpp"
#include "capi/ref.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace capi {

namespace detail {

// A text made at compile time in a buffer of its own.
template <std::size_t Capacity>
class FixedText {
public:
    constexpr FixedText& operator+=(std::string_view part) {
        if (part.size() >= Capacity - size_) {
            throw std::length_error("text longer than its buffer");  // in a constant expression: does not compile
        }
        for (const char c : part) {
            chars_[size_++] = c;
        }
        return *this;
    }
    constexpr FixedText& operator+=(char c) { return *this += std::string_view(&c, 1); }
    constexpr const char* c_str() const noexcept { return chars_.data(); }

private:
    std::array<char, Capacity> chars_{};
    std::size_t size_ = 0;
};

// The callable's own name: the part of "Module.callable" after the last point.
constexpr const char* own_name(const char* qualified_name) noexcept {
    const char* name = qualified_name;
    for (const char* p = qualified_name; *p != '\0'; ++p) {
        if (*p == '.') {
            name = p + 1;
        }
    }
    return name;
}

template <class Function>
PyCFunction as_cfunction(Function* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

[[noreturn]] inline void raise_arg_count(const char* function_name, std::size_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function_name,
                 "exactly", static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", given);
    throw PyError();
}

}  // namespace detail

// The parameter names of a callable and, once intern() has run, their interned str objects,
// which are kept for the process's lifetime.
template <std::size_t N>
struct Keywords {
    static_assert(N > 0);
    std::array<const char*, N> names;
    std::array<PyObject*, N> interned{};

    // All of them or, with PyError thrown, none.
    void intern() {
        if (interned[0] != nullptr) {
            return;
        }
        std::array<Ref, N> made;
        for (std::size_t i = 0; i < N; ++i) {
            made[i] = steal_or_throw(PyUnicode_InternFromString(names[i]));
        }
        for (std::size_t i = 0; i < N; ++i) {
            interned[i] = made[i].release();
        }
    }

    // Index of the parameter named by `key`, a str, or -1. Identity first: interned names
    // match the keywords of ordinary calls by pointer.
    Py_ssize_t find(PyObject* key) const noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            if (interned[i] == key) {
                return static_cast<Py_ssize_t>(i);
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (PyUnicode_Compare(interned[i], key) == 0) {
                return static_cast<Py_ssize_t>(i);
            }
        }
        return -1;
    }
};

// The arguments of a METH_FASTCALL | METH_KEYWORDS call, one borrowed reference per
// parameter in the order of `keywords`. Throws PyError, with the TypeError set, on a bad call.
template <std::size_t N>
std::array<PyObject*, N> bind(const char* function_name, const Keywords<N>& keywords, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs > static_cast<Py_ssize_t>(N)) {
        detail::raise_arg_count(function_name, N, nargs);
    }
    std::array<PyObject*, N> bound{};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[static_cast<std::size_t>(i)] = args[i];
    }
    PyObject* const* kwvalues = args + nargs;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    PyObject* bad_keyword = nullptr;  // the first that names no parameter or one bound already
    bool bad_keyword_repeats = false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function_name);
            throw PyError();
        }
        const Py_ssize_t index = keywords.find(key);
        if (index >= 0 && bound[static_cast<std::size_t>(index)] == nullptr) {
            bound[static_cast<std::size_t>(index)] = kwvalues[k];
        } else if (bad_keyword == nullptr) {
            bad_keyword = key;
            bad_keyword_repeats = index >= 0;
        }
    }
    for (std::size_t i = static_cast<std::size_t>(nargs); i < N; ++i) {
        if (bound[i] == nullptr) {
            detail::raise_arg_count(function_name, N, static_cast<Py_ssize_t>(i));
        }
    }
    if (bad_keyword != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     bad_keyword_repeats ? "%s() got multiple values for keyword argument '%U'"
                                         : "%s() got an unexpected keyword argument '%U'",
                     function_name, bad_keyword);
        throw PyError();
    }
    return bound;
}

// A callable whose parameters are all required; `Args` is a struct of one PyObject* per
// parameter with the parameter names as `static constexpr std::array names`.
template <class Args>
class Function {
public:
    static constexpr std::size_t arity = Args::names.size();
    static constexpr int flags = METH_FASTCALL | METH_KEYWORDS;
    using Body = Ref (*)(const Args&);

    static_assert(std::is_trivially_copyable_v<Args> && sizeof(Args) == arity * sizeof(PyObject*),
                  "Args holds one PyObject* per parameter name");

    // `module` gives the globals of the traceback entries.
    constexpr Function(const SingleModule& module, const EntryPoint& where, Body body)
        : module_(&module),
          where_(where),
          name_(detail::own_name(where.qualified_name)),
          keywords_{Args::names},
          body_(body) {
        text_signature_ += name_;
        text_signature_ += '(';
        for (std::size_t i = 0; i < arity; ++i) {
            text_signature_ += i == 0 ? "" : ", ";
            text_signature_ += Args::names[i];
        }
        text_signature_ += ")\n--\n\n";
    }

    const char* name() const noexcept { return name_; }
    const char* doc() const noexcept { return text_signature_.c_str(); }
    const EntryPoint& where() const noexcept { return where_; }
    void intern() { keywords_.intern(); }

    PyObject* call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        return run_entry(where_, module_->globals(),
                         [&] { return body_(std::bit_cast<Args>(bind(name_, keywords_, args, nargs, kwnames))); });
    }

    // What CPython calls; it lets a forced unwind through (capi/unwind.hpp).
    template <auto& F>
    static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return F.call(args, nargs, kwnames);
    }

private:
    const SingleModule* module_;
    EntryPoint where_;
    const char* name_;
    Keywords<arity> keywords_;
    Body body_;
    detail::FixedText<256> text_signature_;
};

// A parameter bound by PyArg_ParseTupleAndKeywords.
struct Parameter {
    const char* name;
    char unit = 'O';                     // its format unit: 'O' into a PyObject*, 'p' into an int
    const char* default_text = nullptr;  // for an optional parameter, its default as the text signature shows it
    bool keyword_only = false;
};

namespace detail {

template <class T>
inline constexpr char format_unit = '\0';
template <>
inline constexpr char format_unit<PyObject*> = 'O';
template <>
inline constexpr char format_unit<int> = 'p';

template <class Args, class... Members>
consteval bool units_match() {
    constexpr char units[] = {format_unit<Members>...};
    for (std::size_t i = 0; i < sizeof...(Members); ++i) {
        if (units[i] == '\0' || units[i] != Args::parameters[i].unit) {
            return false;
        }
    }
    return true;
}

// f(&member...) over the members of `args`, in order; the count must be that of the parameters.
template <class Args, class F>
decltype(auto) with_members(Args& args, F&& f) {
    constexpr std::size_t n = Args::parameters.size();
    static_assert(n >= 1 && n <= 6, "with_members takes 1 to 6 members");
    if constexpr (n == 1) {
        auto& [a] = args;
        return f(&a);
    } else if constexpr (n == 2) {
        auto& [a, b] = args;
        return f(&a, &b);
    } else if constexpr (n == 3) {
        auto& [a, b, c] = args;
        return f(&a, &b, &c);
    } else if constexpr (n == 4) {
        auto& [a, b, c, d] = args;
        return f(&a, &b, &c, &d);
    } else if constexpr (n == 5) {
        auto& [a, b, c, d, e] = args;
        return f(&a, &b, &c, &d, &e);
    } else {
        auto& [a, b, c, d, e, g] = args;
        return f(&a, &b, &c, &d, &e, &g);
    }
}

}  // namespace detail

// A callable with optional or keyword-only parameters; `Args` is a struct of the parameters'
// values, in order and with their defaults, and `static constexpr std::array parameters`.
template <class Args, std::size_t DocCapacity = 1024>
class ParsedFunction {
public:
    static constexpr std::size_t arity = Args::parameters.size();
    static constexpr int flags = METH_VARARGS | METH_KEYWORDS;
    using Body = Ref (*)(const Args&);

    constexpr ParsedFunction(const EntryPoint& where, Body body, const char* summary)
        : where_(where), name_(detail::own_name(where.qualified_name)), body_(body) {
        bool optional = false;
        bool keyword_only = false;
        doc_ += name_;
        doc_ += "($module";
        for (std::size_t i = 0; i < arity; ++i) {
            const Parameter& p = Args::parameters[i];
            keyword_list_[i] = p.name;
            if (p.default_text != nullptr && !optional) {
                optional = true;
                format_ += '|';
            }
            if (p.keyword_only && !keyword_only) {
                keyword_only = true;
                format_ += '$';
                doc_ += ", *";
            }
            format_ += p.unit;
            doc_ += ", ";
            doc_ += p.name;
            if (p.default_text != nullptr) {
                doc_ += '=';
                doc_ += p.default_text;
            }
        }
        format_ += ':';
        format_ += name_;
        doc_ += ")\n--\n\n";
        doc_ += summary;
    }

    const char* name() const noexcept { return name_; }
    const char* doc() const noexcept { return doc_.c_str(); }

    // `module` is the callable's self: the module that the method table made it for.
    PyObject* call(PyObject* module, PyObject* args, PyObject* kwargs) const {
        return run_entry(where_, module == nullptr ? nullptr : PyModule_GetDict(module), [&] {
            Args bound{};
            detail::with_members(bound, [&](auto*... members) {
                static_assert(detail::units_match<Args, std::remove_pointer_t<decltype(members)>...>(),
                              "each member has the type of its parameter's format unit");
                // PyArg_ParseTupleAndKeywords takes char** before 3.13; it does not write to it.
                if (PyArg_ParseTupleAndKeywords(args, kwargs, format_.c_str(), const_cast<char**>(keyword_list_.data()),
                                                members...) == 0) {
                    throw PyError();
                }
            });
            return body_(bound);
        });
    }

    // What CPython calls; it lets a forced unwind through (capi/unwind.hpp).
    template <auto& F>
    static PyObject* entry(PyObject* module, PyObject* args, PyObject* kwargs) {
        return F.call(module, args, kwargs);
    }

private:
    EntryPoint where_;
    const char* name_;
    Body body_;
    std::array<const char*, arity + 1> keyword_list_{};  // ends with nullptr
    detail::FixedText<64> format_;
    detail::FixedText<DocCapacity> doc_;
};

// The method table entry of a declared callable F.
template <auto& F>
PyMethodDef method_def() noexcept {
    using Declared = std::remove_cvref_t<decltype(F)>;
    return {F.name(), detail::as_cfunction(&Declared::template entry<F>), Declared::flags, F.doc()};
}

// Binds a function for each of `defs` in `globals` under its name: a plain built-in function,
// bound to no object, whose module is `module_name`. The defs must outlive the functions.
template <std::size_t N>
void bind_functions(PyObject* globals, PyObject* module_name, PyMethodDef (&defs)[N]) {
    for (PyMethodDef& def : defs) {
        Ref function = steal_or_throw(PyCFunction_NewEx(&def, nullptr, module_name));
        require(PyDict_SetItemString(globals, def.ml_name, function.get()));
    }
}

}  // namespace capi
