// The Add_strategy_Chromatrail module. Its body is still empty: the module loads once per
// process and registers nothing yet.

#include "capi/module_guard.hpp"
#include "capi/version_check.hpp"

namespace add_strategy {

namespace {

constexpr const char* kModuleName = "Add_strategy_Chromatrail";

capi::ModuleGuard guard(kModuleName);

bool check_version() noexcept {
    const capi::RuntimeVersion running = capi::parse_runtime_version(Py_GetVersion());
    if (running.major == PY_MAJOR_VERSION && running.minor == PY_MINOR_VERSION) {
        return true;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", running.major, running.minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

int exec_module(PyObject* module) noexcept {
    switch (guard.begin_exec(module)) {
        case capi::ModuleGuard::Exec::already_done:
            return 0;
        case capi::ModuleGuard::Exec::failed:
            return -1;
        case capi::ModuleGuard::Exec::run_body:
            break;
    }
    if (!check_version()) {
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
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace add_strategy

PyMODINIT_FUNC PyInit_Add_strategy_Chromatrail() { return PyModuleDef_Init(&add_strategy::module_def); }
