// The running interpreter's version against the one a module was built for, read from its
// version text (Py_GetVersion), as a module compares itself with it at load. One parser; two
// rules, each with its own warning (each module keeps the one it has always given).
#pragma once

#include "capi/ref.hpp"

#include <cstring>
#include <string_view>

namespace capi {

struct RuntimeVersion {
    int major = 0;
    int minor = 0;
    std::string_view leading;  // the "<major>.<minor>" characters as they open the text
};

// Leading "<major>.<minor>" of the version text; missing parts read as 0.
inline RuntimeVersion parse_runtime_version(const char* text) noexcept {
    RuntimeVersion version;
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        version.major = version.major * 10 + (*p++ - '0');
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            version.minor = version.minor * 10 + (*p++ - '0');
        }
    }
    version.leading = std::string_view(text, static_cast<std::size_t>(p - text));
    return version;
}

// The build's "<major>.<minor>" text, as the rules compare and show it (at most 4 characters).
struct BuildVersionText {
    char text[5] = {};
    BuildVersionText() noexcept { PyOS_snprintf(text, sizeof text, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION); }
};

// The rule by text: a RuntimeWarning unless the running version text begins with the build's
// "<major>.<minor>" (its first four characters); the warning shows at most four characters of
// the running version's leading "<major>.<minor>".
inline void check_version_text(const char* module_name) {
    const BuildVersionText build;
    const char* running = Py_GetVersion();
    if (std::strncmp(running, build.text, 4) == 0) {
        return;
    }
    const std::string_view shown = parse_runtime_version(running).leading.substr(0, 4);
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %.*s", build.text,
                  module_name, static_cast<int>(shown.size()), shown.data());
    require(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

// The rule by numbers: a RuntimeWarning unless the running major and minor version are the
// build's.
inline void check_version_numbers(const char* module_name) {
    const RuntimeVersion running = parse_runtime_version(Py_GetVersion());
    if (running.major == PY_MAJOR_VERSION && running.minor == PY_MINOR_VERSION) {
        return;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, module_name, "does not match", running.major, running.minor);
    require(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

}  // namespace capi
