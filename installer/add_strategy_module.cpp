// The Add_strategy_Chromatrail module: loading (create and execute steps), the three
// insertion operations, and the body that registers the strategy in the host page.
//
// What the body does, as Python:
//
//     import os
//     import sys
//     def add_code_after_line(file_path, code_to_add, target_line): ...
//     def add_code_after_two_lines(file_path, code_to_add, target_line): ...
//     def add_code_after_three_lines(file_path, code_to_add, target_line): ...
//     code1 = "\n" + " " * 44 + '<option value="Chromatrail">Chromatrail</option>\n'
//     if hasattr(sys, "_MEIPASS"):
//         base_path = sys._MEIPASS
//     else:
//         base_path = os.path.dirname(os.path.abspath(__file__))
//     file_path_html = os.path.join(base_path, "index.html")
//     file_path_js = os.path.join(base_path, "scripts.js")
//     add_code_after_line(file_path_html, code1, '<option value="Orvanta">Orvanta</option> ')
//
// except that the registration locks the page and leaves a page that holds the option line
// below the anchor already as it is.

#include "capi/args.hpp"
#include "capi/call.hpp"
#include "capi/entry.hpp"
#include "capi/module_guard.hpp"
#include "capi/operators.hpp"
#include "capi/ref.hpp"
#include "capi/version_check.hpp"
#include "installer/insertion.hpp"
#include "installer/state.hpp"

#include <array>
#include <string_view>

namespace add_strategy {

namespace {

using capi::call;
using capi::call_method;
using capi::PyError;
using capi::Ref;
using capi::require;
using capi::steal_or_throw;

constexpr const char* kModuleName = "Add_strategy_Chromatrail";
constexpr const char* kSourceName = "installer/add_strategy_module.cpp";

// The strategy's option line, on a line of its own, indented by 44 blanks (94 characters).
constexpr const char kOptionText[] =
    "\n                                            <option value=\"Chromatrail\">Chromatrail</option>\n";
// The sibling strategy's option element and one blank (41 characters).
constexpr const char kAnchorText[] = "<option value=\"Orvanta\">Orvanta</option> ";
static_assert(sizeof kOptionText - 1 == 94);
static_assert(sizeof kAnchorText - 1 == 41);

constinit capi::ModuleGuard<State> guard(kModuleName);

// ---------------------------------------------------------------------------------------
// The three operations.

struct InsertArgs {
    PyObject* file_path;
    PyObject* code_to_add;
    PyObject* target_line;
    static constexpr std::array names{"file_path", "code_to_add", "target_line"};
};

template <Placement placement>
Ref insert(const InsertArgs& args) {
    return insert_after_anchor(guard.state(), placement, args.file_path, args.code_to_add, args.target_line);
}

// The registration runs as add_code_after_line: a failure shows the same traceback entry.
constinit capi::Function<InsertArgs> add_code_after_line{
    guard, {"Add_strategy_Chromatrail.add_code_after_line", kSourceName, __LINE__}, insert<Placement::after_line>};
constinit capi::Function<InsertArgs> add_code_after_two_lines{
    guard,
    {"Add_strategy_Chromatrail.add_code_after_two_lines", kSourceName, __LINE__},
    insert<Placement::after_two_lines>};
constinit capi::Function<InsertArgs> add_code_after_three_lines{
    guard,
    {"Add_strategy_Chromatrail.add_code_after_three_lines", kSourceName, __LINE__},
    insert<Placement::after_three_lines>};

PyMethodDef operation_defs[] = {
    capi::method_def<add_code_after_line>(),
    capi::method_def<add_code_after_two_lines>(),
    capi::method_def<add_code_after_three_lines>(),
};

// ---------------------------------------------------------------------------------------
// Execute step.

Ref import_and_bind(PyObject* globals, const char* name) {
    Ref module_name = capi::text(name);
    Ref module = steal_or_throw(PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, nullptr, 0));
    require(PyDict_SetItem(globals, module_name.get(), module.get()));
    return module;
}

// The version check and the imports, bound as they succeed.
State build_state(PyObject* module) {
    capi::check_version_numbers(kModuleName);
    PyObject* globals = PyModule_GetDict(module);
    State state;
    state.os = import_and_bind(globals, "os");
    state.sys = import_and_bind(globals, "sys");
    state.builtins = steal_or_throw(PyImport_ImportModule("builtins"));
    for (capi::Function<InsertArgs>* operation :
         {&add_code_after_line, &add_code_after_two_lines, &add_code_after_three_lines}) {
        operation->intern();
    }
    return state;
}

// The folder of the host page: the bundle folder sys._MEIPASS when the host runs as a
// single-file executable, else the folder of this module's own file.
Ref find_base_path(const State& state, PyObject* globals) {
    Ref bundle = capi::optional_attr(state.sys.get(), "_MEIPASS");
    if (bundle) {
        return bundle;
    }
    Ref file = Ref::new_ref(PyDict_GetItemString(globals, "__file__"));
    if (!file) {
        capi::raise_name_error("__file__");
    }
    Ref os_path = capi::attr(state.os, "path");
    Ref abspath = capi::attr(os_path, "abspath");
    Ref absolute = call(abspath, file);
    Ref dirname = capi::attr(os_path, "dirname");
    return call(dirname, absolute);
}

void bind_joined(const State& state, PyObject* globals, PyObject* base_path, const char* attribute,
                 const char* file_name) {
    Ref os_path = capi::attr(state.os, "path");
    Ref name = capi::text(file_name);
    Ref joined = call_method(os_path, "join", base_path, name);
    require(PyDict_SetItemString(globals, attribute, joined.get()));
}

// HTML's white space: the blanks that may stand around the option element on its line.
constexpr bool is_blank(Py_UCS4 c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The option element alone, as kOptionText holds it between its indentation and newline.
constexpr std::string_view option_element() noexcept {
    std::string_view element(kOptionText);
    while (!element.empty() && is_blank(static_cast<unsigned char>(element.front()))) {
        element.remove_prefix(1);
    }
    while (!element.empty() && is_blank(static_cast<unsigned char>(element.back()))) {
        element.remove_suffix(1);
    }
    return element;
}
static_assert(option_element() == "<option value=\"Chromatrail\">Chromatrail</option>");

// Whether the line after the first line that holds the anchor is, but for the blanks
// around it, the strategy's option element. The text is read directly, so that a line
// of a str subclass runs no code here; a line that is no text does not count.
bool already_registered(PyObject* lines, Py_ssize_t anchor) noexcept {
    if (anchor + 1 >= PyTuple_GET_SIZE(lines)) {
        return false;
    }
    PyObject* line = PyTuple_GET_ITEM(lines, anchor + 1);
    if (!PyUnicode_Check(line)) {
        return false;
    }
    const int kind = PyUnicode_KIND(line);
    const void* data = PyUnicode_DATA(line);
    Py_ssize_t begin = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(line);
    while (begin < end && is_blank(PyUnicode_READ(kind, data, begin))) {
        ++begin;
    }
    while (end > begin && is_blank(PyUnicode_READ(kind, data, end - 1))) {
        --end;
    }
    constexpr std::string_view element = option_element();
    if (end - begin != static_cast<Py_ssize_t>(element.size())) {
        return false;
    }
    for (const char c : element) {
        if (PyUnicode_READ(kind, data, begin++) != static_cast<unsigned char>(c)) {
            return false;
        }
    }
    return true;
}

// Adds the strategy's option line below the anchor line of the host page, unless it is
// there already; importers of the same page in other processes wait meanwhile. Whatever
// the insertion reports, it reports itself, as add_code_after_line does.
void register_strategy(const State& state, PyObject* globals, PyObject* code1) {
    Ref page = Ref::new_ref(PyDict_GetItemString(globals, "file_path_html"));
    if (!page) {
        PyErr_SetString(PyExc_SystemError, "registration attributes are missing");
        throw PyError();
    }
    Ref anchor = capi::text(kAnchorText);
    capi::run_as_call(add_code_after_line.where(), guard.globals(), [&] {
        return insert_after_anchor(state, Placement::after_line, page.get(), code1, anchor.get(), already_registered);
    });
}

// The rest of the body, with the State committed: the operations, the registration
// attributes, and the registration.
void run_body(const State& state, PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref module_name = capi::text(kModuleName);
    capi::bind_functions(globals, module_name.get(), operation_defs);
    Ref code1 = capi::text(kOptionText);
    require(PyDict_SetItemString(globals, "code1", code1.get()));
    Ref base_path = find_base_path(state, globals);
    require(PyDict_SetItemString(globals, "base_path", base_path.get()));
    bind_joined(state, globals, base_path.get(), "file_path_html", "index.html");
    bind_joined(state, globals, base_path.get(), "file_path_js", "scripts.js");
    register_strategy(state, globals, code1.get());
}

using ModuleDef = capi::SingleModuleDef<guard, build_state, run_body>;

}  // namespace

}  // namespace add_strategy

PyMODINIT_FUNC PyInit_Add_strategy_Chromatrail() { return PyModuleDef_Init(&add_strategy::ModuleDef::def); }
