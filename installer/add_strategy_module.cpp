// The Add_strategy_Chromatrail module: loading (create and execute steps), the three
// insertion operations, and the body that registers the strategy in the host page.

#include "capi/args.hpp"
#include "capi/entry.hpp"
#include "capi/module_guard.hpp"
#include "capi/ref.hpp"
#include "capi/version_check.hpp"
#include "installer/insertion.hpp"

#include <array>
#include <string_view>

namespace add_strategy {

namespace {

using capi::Ref;

constexpr const char* kModuleName = "Add_strategy_Chromatrail";
constexpr const char* kSourceName = "installer/add_strategy_module.cpp";

// The strategy's option line, on a line of its own, indented by 44 blanks (94 characters).
constexpr const char kOptionText[] =
    "\n                                            <option value=\"Chromatrail\">Chromatrail</option>\n";
// The sibling strategy's option element and one blank (41 characters).
constexpr const char kAnchorText[] = "<option value=\"Orvanta\">Orvanta</option> ";
static_assert(sizeof kOptionText - 1 == 94);
static_assert(sizeof kAnchorText - 1 == 41);

capi::SingleModule guard(kModuleName);
PyObject* module_globals = nullptr;  // dict of the module whose body ran last; kept for traceback entries

// ---------------------------------------------------------------------------------------
// The three operations.

capi::Signature<3> after_line_signature{"add_code_after_line", {"file_path", "code_to_add", "target_line"}};
capi::Signature<3> after_two_lines_signature{"add_code_after_two_lines", {"file_path", "code_to_add", "target_line"}};
capi::Signature<3> after_three_lines_signature{"add_code_after_three_lines",
                                               {"file_path", "code_to_add", "target_line"}};

PyObject* operation(const capi::Signature<3>& signature, const capi::EntryPoint& point, Placement placement,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return capi::run_entry(point, module_globals, [&]() -> Ref {
        std::array<PyObject*, 3> bound{};
        if (!capi::bind_arguments(signature, args, nargs, kwnames, bound)) {
            return {};
        }
        return insert_after_anchor(placement, bound[0], bound[1], bound[2]);
    });
}

// The registration runs as add_code_after_line: a failure shows the same traceback entry.
constexpr capi::EntryPoint after_line_point{"Add_strategy_Chromatrail.add_code_after_line", kSourceName, __LINE__};
PyObject* add_code_after_line(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return operation(after_line_signature, after_line_point, Placement::after_line, args, nargs, kwnames);
}

constexpr capi::EntryPoint after_two_lines_point{"Add_strategy_Chromatrail.add_code_after_two_lines", kSourceName,
                                                 __LINE__};
PyObject* add_code_after_two_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return operation(after_two_lines_signature, after_two_lines_point, Placement::after_two_lines, args, nargs,
                     kwnames);
}

constexpr capi::EntryPoint after_three_lines_point{"Add_strategy_Chromatrail.add_code_after_three_lines", kSourceName,
                                                   __LINE__};
PyObject* add_code_after_three_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return operation(after_three_lines_signature, after_three_lines_point, Placement::after_three_lines, args, nargs,
                     kwnames);
}

template <class Function>
PyCFunction as_cfunction(Function function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The docs carry only a signature, so that inspect.signature works while __doc__ stays None.
PyMethodDef operation_defs[] = {
    {"add_code_after_line", as_cfunction(add_code_after_line), METH_FASTCALL | METH_KEYWORDS,
     "add_code_after_line(file_path, code_to_add, target_line)\n--\n\n"},
    {"add_code_after_two_lines", as_cfunction(add_code_after_two_lines), METH_FASTCALL | METH_KEYWORDS,
     "add_code_after_two_lines(file_path, code_to_add, target_line)\n--\n\n"},
    {"add_code_after_three_lines", as_cfunction(add_code_after_three_lines), METH_FASTCALL | METH_KEYWORDS,
     "add_code_after_three_lines(file_path, code_to_add, target_line)\n--\n\n"},
};

// ---------------------------------------------------------------------------------------
// Execute step.

bool check_version() noexcept {
    const capi::RuntimeVersion running = capi::parse_runtime_version(Py_GetVersion());
    if (running.major == PY_MAJOR_VERSION && running.minor == PY_MINOR_VERSION) {
        return true;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, kModuleName, "does not match", running.major, running.minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

bool import_and_bind(PyObject* globals, const char* name, Ref& module) noexcept {
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    if (!module_name) {
        return false;
    }
    module = Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, nullptr, 0));
    return module && PyDict_SetItem(globals, module_name.get(), module.get()) == 0;
}

bool bind_operations(PyObject* globals) noexcept {
    if (!after_line_signature.intern() || !after_two_lines_signature.intern() ||
        !after_three_lines_signature.intern()) {
        return false;
    }
    Ref module_name = Ref::steal(PyUnicode_FromString(kModuleName));
    if (!module_name) {
        return false;
    }
    for (PyMethodDef& def : operation_defs) {
        Ref function = Ref::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
        if (!function || PyDict_SetItemString(globals, def.ml_name, function.get()) != 0) {
            return false;
        }
    }
    return true;
}

// The folder of the host page: the bundle folder sys._MEIPASS when the host runs as a
// single-file executable, else the folder of this module's own file.
Ref find_base_path(PyObject* globals, PyObject* os, PyObject* sys) noexcept {
    Ref bundle = Ref::steal(PyObject_GetAttrString(sys, "_MEIPASS"));
    if (bundle || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return bundle;
    }
    PyErr_Clear();
    PyObject* file = PyDict_GetItemString(globals, "__file__");  // borrowed
    if (file == nullptr) {
        PyErr_SetString(PyExc_NameError, "name '__file__' is not defined");
        return {};
    }
    Ref os_path = Ref::steal(PyObject_GetAttrString(os, "path"));
    Ref abspath = os_path ? Ref::steal(PyObject_GetAttrString(os_path.get(), "abspath")) : Ref();
    Ref absolute = abspath ? Ref::steal(PyObject_CallOneArg(abspath.get(), file)) : Ref();
    Ref dirname = absolute ? Ref::steal(PyObject_GetAttrString(os_path.get(), "dirname")) : Ref();
    return dirname ? Ref::steal(PyObject_CallOneArg(dirname.get(), absolute.get())) : Ref();
}

bool bind_joined(PyObject* globals, PyObject* os, PyObject* base_path, const char* attribute,
                 const char* file_name) noexcept {
    Ref os_path = Ref::steal(PyObject_GetAttrString(os, "path"));
    Ref joined = os_path ? Ref::steal(PyObject_CallMethod(os_path.get(), "join", "Os", base_path, file_name)) : Ref();
    return joined && PyDict_SetItemString(globals, attribute, joined.get()) == 0;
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
bool register_strategy(PyObject* globals, PyObject* code1) noexcept {
    PyObject* page = PyDict_GetItemString(globals, "file_path_html");  // borrowed
    if (page == nullptr) {
        PyErr_SetString(PyExc_SystemError, "registration attributes are missing");
        return false;
    }
    Ref page_ref = Ref::new_ref(page);
    Ref anchor = Ref::steal(PyUnicode_FromString(kAnchorText));
    if (!anchor) {
        return false;
    }
    Ref done = Ref::steal(capi::run_entry(after_line_point, module_globals, [&]() -> Ref {
        return insert_after_anchor(Placement::after_line, page_ref.get(), code1, anchor.get(), already_registered);
    }));
    return static_cast<bool>(done);
}

bool run_body(PyObject* module) noexcept {
    PyObject* globals = PyModule_GetDict(module);
    Py_XSETREF(module_globals, Py_NewRef(globals));
    if (!check_version()) {
        return false;
    }
    Ref os;
    Ref sys;
    if (!import_and_bind(globals, "os", os) || !import_and_bind(globals, "sys", sys) || !bind_operations(globals)) {
        return false;
    }
    Ref code1 = Ref::steal(PyUnicode_FromString(kOptionText));
    if (!code1 || PyDict_SetItemString(globals, "code1", code1.get()) != 0) {
        return false;
    }
    Ref base_path = find_base_path(globals, os.get(), sys.get());
    if (!base_path || PyDict_SetItemString(globals, "base_path", base_path.get()) != 0 ||
        !bind_joined(globals, os.get(), base_path.get(), "file_path_html", "index.html") ||
        !bind_joined(globals, os.get(), base_path.get(), "file_path_js", "scripts.js")) {
        return false;
    }
    return register_strategy(globals, code1.get());
}

int exec_module(PyObject* module) noexcept {
    switch (guard.begin_exec(module)) {
        case capi::SingleModule::Exec::already_done:
            return 0;
        case capi::SingleModule::Exec::failed:
            return -1;
        case capi::SingleModule::Exec::run_body:
            break;
    }
    if (!run_body(module)) {
        guard.abandon_exec();
        return -1;
    }
    return 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept { return guard.create(spec); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // no docstring
    0,
    nullptr,  // no module methods: the operations are bound by the execute step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace add_strategy

PyMODINIT_FUNC PyInit_Add_strategy_Chromatrail() { return PyModuleDef_Init(&add_strategy::module_def); }
