// One declaration per callable, and the binding of its arguments.
//
// A callable is declared once: where it is (its qualified name "Module.callable", which its
// traceback entry shows and whose last part is the callable's own name; the source file and
// line), its parameters, as a struct of their values with the parameter names beside them,
// and its body. From that follow its method table entry (method_def<F>()), its text
// signature, its keywords and the binding of its arguments into the struct:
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
// capi::Function is a METH_FASTCALL | METH_KEYWORDS callable. While its body runs, the binding
// holds a strong reference to every argument, so that nothing the body's user code does (a
// comparison that empties the caller's keyword dict) can free one. Every parameter may come
// by position or by keyword. A struct declares its parameters in one of two ways:
//
// - `names`: all of them required. The doc is the text signature alone, "name(a, b)\n--\n\n",
//   so that inspect.signature works while __doc__ stays None. The binder makes one pass over
//   the keywords, as msgspec's find_keyword and check_positional_nargs do, and reports, in
//   this order:
//     1. more positional arguments than parameters:
//          "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", with "exactly";
//     2. a keyword that is not a string: "%s() keywords must be strings";
//     3. a missing parameter, with the number of parameters bound before it as the number
//        given, in the message of 1;
//     4. the first keyword, in the order given, that names no parameter, or one already bound
//        by position or by an earlier keyword:
//          "%s() got an unexpected keyword argument '%U'",
//          "%s() got multiple values for keyword argument '%U'".
//   The names are interned once (intern(), by the module's execute step) and matched by
//   identity first.
// - `parameters`, capi::Parameter values: optional parameters (with the text of their
//   default; one not given is bound as nullptr), keyword-only ones, and truth values (bound
//   as Py_True or Py_False, by their truth as they are bound). The callable is a method of its
//   module object, whose namespace gives its traceback entries' globals; the doc is the text
//   signature, "name($module, a, *, b=False)\n--\n\n", followed by a summary. The binding
//   and its messages are those of the interpreter's PyArg_ParseTupleAndKeywords (with the
//   callable's name as the format's function name), made in its order: the count of all
//   arguments, then parameter by parameter the positional count at the first keyword-only
//   one, the value (its truth taken there) or the missing required one, and last the
//   keywords left over: one given by name and position, one that is not a string, one that
//   names no parameter. Keywords are matched by their characters, with no user code and no
//   object kept across calls, so that the callable serves every interpreter of the process.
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

// A parameter of a callable declared with `parameters`.
struct Parameter {
    const char* name;
    const char* default_text = nullptr;  // for an optional parameter, its default as the text signature shows it
    bool keyword_only = false;
    bool truth = false;  // bound as Py_True or Py_False: its truth, taken as it is bound
};

namespace detail {

template <class Args>
concept DeclaresParameters = requires {
    Args::parameters;
};

// A declaration of `parameters` that the binder can follow: every parameter after an optional
// one is optional too, and every one after a keyword-only one is keyword-only too.
template <std::size_t N>
consteval bool parameters_in_order(const std::array<Parameter, N>& parameters) {
    bool optional = false;
    bool keyword_only = false;
    for (const Parameter& p : parameters) {
        if ((optional && p.default_text == nullptr) || (keyword_only && !p.keyword_only)) {
            return false;
        }
        optional = p.default_text != nullptr;
        keyword_only = p.keyword_only;
    }
    return true;
}

[[noreturn]] inline void raise_type_error(const char* format, auto... values) {
    PyErr_Format(PyExc_TypeError, format, values...);
    throw PyError();
}

// The value of the keyword whose characters are `name`, or nullptr. Keys that are not strings
// match nothing. No user code runs and no error is set.
inline PyObject* keyword_value(const char* name, PyObject* const* kwvalues, PyObject* kwnames,
                               Py_ssize_t nkw) noexcept {
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) {
            return kwvalues[k];
        }
    }
    return nullptr;
}

// What a call gave for `parameters` beyond the parameters themselves, once they are bound and
// `left` keywords are not: PyArg_ParseTupleAndKeywords' last checks, in its order.
template <std::size_t N>
[[noreturn]] void raise_keywords_left(const char* function_name, const std::array<Parameter, N>& parameters,
                                      PyObject* const* kwvalues, PyObject* kwnames, Py_ssize_t nargs, Py_ssize_t nkw) {
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        const char* name = parameters[static_cast<std::size_t>(i)].name;
        if (keyword_value(name, kwvalues, kwnames, nkw) != nullptr) {
            raise_type_error("argument for %.200s() given by name ('%s') and position (%d)", function_name, name,
                             static_cast<int>(i + 1));
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            raise_type_error("keywords must be strings");
        }
        bool known = false;
        for (const Parameter& p : parameters) {
            known = known || PyUnicode_CompareWithASCIIString(key, p.name) == 0;
        }
        if (!known) {
            raise_type_error("'%U' is an invalid keyword argument for %.200s()", key, function_name);
        }
    }
    // Only a caller in C can name a parameter twice among the keywords.
    for (Py_ssize_t k = 1; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        for (Py_ssize_t earlier = 0; earlier < k; ++earlier) {
            if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, earlier), key) == 0) {
                raise_type_error("%.200s() got multiple values for keyword argument '%U'", function_name, key);
            }
        }
    }
    raise_type_error("invalid keyword argument for %.200s()", function_name);
}

}  // namespace detail

// The arguments of a METH_FASTCALL | METH_KEYWORDS call for `parameters`, one strong reference
// per parameter given (an empty Ref for an optional one not given), as
// PyArg_ParseTupleAndKeywords binds and reports them. Throws PyError on a bad call, with the
// TypeError set, or with the error of a truth value.
template <std::size_t N>
std::array<Ref, N> bind(const char* function_name, const std::array<Parameter, N>& parameters, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    PyObject* const* kwvalues = args + nargs;
    constexpr int count = static_cast<int>(N);
    if (nargs + nkw > count) {
        detail::raise_type_error("%.200s() takes at most %d %sargument%s (%zd given)", function_name, count,
                                 nargs == 0 ? "keyword " : "", count == 1 ? "" : "s", nargs + nkw);
    }
    std::array<Ref, N> bound;
    bool optional_seen = false;
    bool keyword_only_seen = false;
    Py_ssize_t keywords_left = nkw;
    for (std::size_t i = 0; i < N; ++i) {
        const Parameter& p = parameters[i];
        const auto position = static_cast<Py_ssize_t>(i);
        optional_seen = optional_seen || p.default_text != nullptr;
        if (p.keyword_only && !keyword_only_seen) {
            keyword_only_seen = true;
            if (position < nargs) {
                if (i == 0) {
                    detail::raise_type_error("%.200s() takes no positional arguments", function_name);
                }
                detail::raise_type_error("%.200s() takes %s %d positional argument%s (%zd given)", function_name,
                                         optional_seen ? "at most" : "exactly", static_cast<int>(i), i == 1 ? "" : "s",
                                         nargs);
            }
        }
        PyObject* value = nullptr;
        if (position < nargs) {
            value = args[i];
        } else if (keywords_left > 0) {
            value = detail::keyword_value(p.name, kwvalues, kwnames, nkw);
            if (value != nullptr) {
                --keywords_left;
            }
        }
        if (value != nullptr) {
            bound[i] =
                p.truth ? Ref::steal(PyBool_FromLong(require_truth(PyObject_IsTrue(value)))) : Ref::new_ref(value);
            continue;
        }
        if (p.default_text == nullptr) {
            detail::raise_type_error("%.200s() missing required argument '%s' (pos %d)", function_name, p.name,
                                     static_cast<int>(i + 1));
        }
        if (keywords_left == 0) {
            return bound;
        }
    }
    if (keywords_left > 0) {
        detail::raise_keywords_left(function_name, parameters, kwvalues, kwnames, nargs, nkw);
    }
    return bound;
}

// A declared callable; `Args` is a struct of one PyObject* per parameter, with the parameters
// as `static constexpr std::array names` (all required) or `parameters` (see the top).
// `DocCapacity` holds the doc: the text signature and the summary.
template <class Args, std::size_t DocCapacity = 256>
class Function {
public:
    static constexpr bool declares_parameters = detail::DeclaresParameters<Args>;
    static constexpr std::size_t arity = [] {
        if constexpr (declares_parameters) {
            return Args::parameters.size();
        } else {
            return Args::names.size();
        }
    }();
    static constexpr int flags = METH_FASTCALL | METH_KEYWORDS;
    using Body = Ref (*)(const Args&);

    static_assert(std::is_trivially_copyable_v<Args> && sizeof(Args) == arity * sizeof(PyObject*),
                  "Args holds one PyObject* per parameter");

    // A callable of `module`, a module with its guard, whose namespace gives the globals of the
    // traceback entries; all its parameters are required.
    constexpr Function(const SingleModule& module, const EntryPoint& where, Body body) requires(!declares_parameters)
        : module_(&module),
          where_(where),
          name_(detail::own_name(where.qualified_name)),
          keywords_{Args::names},
          body_(body) {
        doc_ += name_;
        doc_ += '(';
        for (std::size_t i = 0; i < arity; ++i) {
            doc_ += i == 0 ? "" : ", ";
            doc_ += Args::names[i];
        }
        doc_ += ")\n--\n\n";
    }

    // A method of its module object (the method table of the module's definition), with the
    // parameters of `Args::parameters` and the doc's `summary`.
    constexpr Function(const EntryPoint& where, Body body, const char* summary) requires declares_parameters
        : where_(where),
          name_(detail::own_name(where.qualified_name)),
          body_(body) {
        static_assert(detail::parameters_in_order(Args::parameters),
                      "optional and keyword-only parameters come last, in this order");
        bool keyword_only = false;
        doc_ += name_;
        doc_ += "($module";
        for (const Parameter& p : Args::parameters) {
            if (p.keyword_only && !keyword_only) {
                keyword_only = true;
                doc_ += ", *";
            }
            doc_ += ", ";
            doc_ += p.name;
            if (p.default_text != nullptr) {
                doc_ += '=';
                doc_ += p.default_text;
            }
        }
        doc_ += ")\n--\n\n";
        doc_ += summary;
    }

    const char* name() const noexcept { return name_; }
    const char* doc() const noexcept { return doc_.c_str(); }
    const EntryPoint& where() const noexcept { return where_; }

    // Interns the parameter names, for a callable of `names` (once its interpreter runs).
    void intern() requires(!declares_parameters) { keywords_.intern(); }

    // `self` is the module object of a method, nullptr for a plain function.
    PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        return run_entry(where_, globals(self), [&] {
            const std::array<Ref, arity> held = bind_held(args, nargs, kwnames);
            std::array<PyObject*, arity> values{};
            for (std::size_t i = 0; i < arity; ++i) {
                values[i] = held[i].get();
            }
            return body_(std::bit_cast<Args>(values));
        });
    }

    // What CPython calls; it lets a forced unwind through (capi/unwind.hpp).
    template <auto& F>
    static PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return F.call(self, args, nargs, kwnames);
    }

private:
    PyObject* globals(PyObject* self) const noexcept {
        if (module_ != nullptr) {
            return module_->globals();
        }
        return self != nullptr && PyModule_Check(self) ? PyModule_GetDict(self) : nullptr;
    }

    std::array<Ref, arity> bind_held(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        if constexpr (declares_parameters) {
            return bind(name_, Args::parameters, args, nargs, kwnames);
        } else {
            const std::array<PyObject*, arity> bound = bind(name_, keywords_, args, nargs, kwnames);
            std::array<Ref, arity> held;
            for (std::size_t i = 0; i < arity; ++i) {
                held[i] = Ref::new_ref(bound[i]);
            }
            return held;
        }
    }

    // The keywords of `names`: none for `parameters`, which match by characters.
    struct NoKeywords {};
    using KeywordTable = std::conditional_t<declares_parameters, NoKeywords, Keywords<arity>>;

    const SingleModule* module_ = nullptr;
    EntryPoint where_;
    const char* name_;
    KeywordTable keywords_{};
    Body body_;
    detail::FixedText<DocCapacity> doc_;
};

// The method table entry of a declared callable F.
template <auto& F>
PyMethodDef method_def() noexcept {
    using Declared = std::remove_cvref_t<decltype(F)>;
    return {F.name(), detail::as_cfunction(&Declared::template entry<F>), Declared::flags, F.doc()};
}

// A plain built-in function of `def`, bound to no object, whose module is `module_name`. The def
// must outlive the function.
inline Ref new_function(PyMethodDef& def, PyObject* module_name) {
    return steal_or_throw(PyCFunction_NewEx(&def, nullptr, module_name));
}

// Binds a function for each of `defs` in `globals` under its name, in their order: a new
// function of the def (new_function), or for the def `made_def`, when given, the function
// `made` that was made for it already (one the module's State holds).
template <std::size_t N>
void bind_functions(PyObject* globals, PyObject* module_name, PyMethodDef (&defs)[N],
                    const PyMethodDef* made_def = nullptr, PyObject* made = nullptr) {
    for (PyMethodDef& def : defs) {
        Ref function = &def == made_def ? Ref::new_ref(made) : new_function(def, module_name);
        require(PyDict_SetItemString(globals, def.ml_name, function.get()));
    }
}

}  // namespace capi
