// The running interpreter's version, read from its version text (Py_GetVersion), which
// is what a module built for 3.12 compares itself with at load.
#pragma once

#include "capi/ref.hpp"

#include <cstddef>

namespace capi {

struct RuntimeVersion {
    int major = 0;
    int minor = 0;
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
    return version;
}

}  // namespace capi
