// Line-anchored insertion: read the file's lines, build the new content as a sequence of
// chunks, and write it back only when the anchor was found.
//
// The file is written back through a temporary file in the same folder that then replaces
// it in one step, so a write that fails part-way (an unencodable character, a full disk,
// an interrupt) leaves the old content in place and no temporary file behind.

#include "installer/insertion.hpp"

#include <string_view>
#include <utility>

namespace add_strategy {

using capi::Ref;

namespace {

// A name of the interpreter's builtins, looked up at each use.
Ref builtin(const char* name) noexcept {
    Ref module(PyImport_ImportModule("builtins"));
    if (!module) {
        return {};
    }
    Ref value(PyObject_GetAttrString(module.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return value;
}

Ref text(const char* value) noexcept { return Ref(PyUnicode_FromString(value)); }

Ref attr(PyObject* object, const char* name) noexcept { return Ref(PyObject_GetAttrString(object, name)); }

template <class... Args>
Ref call(PyObject* callable, Args... args) noexcept {
    return Ref(PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)..., nullptr));
}

template <class... Args>
Ref call_method(PyObject* object, const char* name, Args... args) noexcept {
    Ref method(PyObject_GetAttrString(object, name));
    if (!method) {
        return {};
    }
    return call(method.get(), args...);
}

// Runs `cleanup` while an exception is set; the exception stays the one that was set,
// whatever the cleanup raises.
template <class Cleanup>
void keeping_error(Cleanup&& cleanup) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    cleanup();
    PyErr_Clear();
    PyErr_SetRaisedException(error);
}

// Steps 2 and 3: every line of `lines` once, with `code_to_add` after the first line that
// holds the anchor (or after the lines passed over below it); `found` tells whether one does.
Ref build_chunks(Placement placement, PyObject* lines, PyObject* code_to_add, PyObject* target_line,
                 bool& found) noexcept {
    const Py_ssize_t anchor = find_anchor(lines, target_line);
    if (anchor == -2) {
        return {};
    }
    const Py_ssize_t count = PyList_GET_SIZE(lines);
    Ref chunks(PyList_GetSlice(lines, 0, count));
    found = anchor >= 0;
    if (!chunks || !found) {
        return chunks;
    }
    const Py_ssize_t following = count - anchor - 1;
    Py_ssize_t insert_at = anchor + 1;
    switch (placement) {
        case Placement::after_line: {
            Ref stripped = without_newline(PyList_GET_ITEM(lines, anchor));
            if (!stripped || PyList_SetItem(chunks.get(), anchor, stripped.release()) != 0) {
                return {};
            }
            break;
        }
        case Placement::after_two_lines:
            insert_at += following >= 1 ? 1 : 0;
            break;
        case Placement::after_three_lines:
            insert_at += following >= 3 ? 3 : 0;
            break;
    }
    if (PyList_Insert(chunks.get(), insert_at, code_to_add) != 0) {
        return {};
    }
    return chunks;
}

// Writes `chunks` to the already created temporary file `fd` through the builtin open in
// text mode "w" (default encoding, platform line ends), flushes it to disk and gives it
// the permission bits `mode`.
bool write_temporary(PyObject* os, PyObject* fd, PyObject* temp_path, PyObject* chunks, PyObject* mode) noexcept {
    Ref open = builtin("open");
    Ref write_mode = text("w");
    Ref file = open && write_mode ? call(open.get(), fd, write_mode.get()) : Ref();
    if (!file) {
        keeping_error([&] { Ref closed = call_method(os, "close", fd); });
        return false;
    }
    bool written = true;
    const Py_ssize_t count = PyList_GET_SIZE(chunks);
    for (Py_ssize_t i = 0; i < count && written; ++i) {
        written = static_cast<bool>(call_method(file.get(), "write", PyList_GET_ITEM(chunks, i)));
    }
    if (written) {
        Ref flushed = call_method(file.get(), "flush");
        Ref number = flushed ? call_method(file.get(), "fileno") : Ref();
        Ref synced = number ? call_method(os, "fsync", number.get()) : Ref();
        written = static_cast<bool>(synced);
    }
    if (!written) {
        // Closing also closes the descriptor when the final flush fails.
        keeping_error([&] { Ref closed = call_method(file.get(), "close"); });
        return false;
    }
    Ref closed = call_method(file.get(), "close");
    return closed && call_method(os, "chmod", temp_path, mode);
}

// Flags of a new file that only this call can have made: write-only, created exclusively,
// and binary at the descriptor level where the platform has such a flag (the text layer
// above it translates line ends itself).
Ref exclusive_flags(PyObject* os) noexcept {
    Ref flags(PyLong_FromLong(0));
    for (const char* name : {"O_WRONLY", "O_CREAT", "O_EXCL", "O_BINARY"}) {
        if (!flags) {
            return {};
        }
        Ref flag(PyObject_GetAttrString(os, name));
        if (!flag) {
            if (std::string_view(name) != "O_BINARY" || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return {};
            }
            PyErr_Clear();
            continue;
        }
        flags = Ref(PyNumber_Or(flags.get(), flag.get()));
    }
    return flags;
}

// Creates ".<name>.<random>.tmp" beside the file at `real_path` (a text path), readable
// and writable by its owner only; returns its descriptor and sets `temp_path`.
Ref create_temporary(PyObject* os, PyObject* os_path, PyObject* real_path, Ref& temp_path) noexcept {
    Ref folder = call_method(os_path, "dirname", real_path);
    Ref name = folder ? call_method(os_path, "basename", real_path) : Ref();
    Ref flags = name ? exclusive_flags(os) : Ref();
    Ref owner_only = flags ? Ref(PyLong_FromLong(0600)) : Ref();
    Ref random_size = owner_only ? Ref(PyLong_FromLong(6)) : Ref();
    if (!random_size) {
        return {};
    }
    for (int attempt = 1;; ++attempt) {
        Ref random = call_method(os, "urandom", random_size.get());
        Ref token = random ? call_method(random.get(), "hex") : Ref();
        Ref file_name = token ? Ref(PyUnicode_FromFormat(".%U.%U.tmp", name.get(), token.get())) : Ref();
        Ref path = file_name ? call_method(os_path, "join", folder.get(), file_name.get()) : Ref();
        Ref fd = path ? call_method(os, "open", path.get(), flags.get(), owner_only.get()) : Ref();
        if (fd) {
            temp_path = std::move(path);
            return fd;
        }
        if (attempt == 100 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            return {};
        }
        PyErr_Clear();
    }
}

// Step 5: replaces the content of the file at `file_path` by `chunks`. A symbolic link
// stays a link: its target is the file that is replaced.
bool write_atomically(PyObject* file_path, PyObject* chunks) noexcept {
    Ref os(PyImport_ImportModule("os"));
    Ref os_path = os ? attr(os.get(), "path") : Ref();
    Ref resolved = os_path ? call_method(os_path.get(), "realpath", file_path) : Ref();
    Ref real_path = resolved ? call_method(os.get(), "fsdecode", resolved.get()) : Ref();
    Ref status = real_path ? call_method(os.get(), "stat", real_path.get()) : Ref();
    Ref st_mode = status ? attr(status.get(), "st_mode") : Ref();
    Ref permission_mask = st_mode ? Ref(PyLong_FromLong(07777)) : Ref();
    Ref mode = permission_mask ? Ref(PyNumber_And(st_mode.get(), permission_mask.get())) : Ref();
    if (!mode) {
        return false;
    }
    Ref temp_path;
    Ref fd = create_temporary(os.get(), os_path.get(), real_path.get(), temp_path);
    if (!fd) {
        return false;
    }
    if (write_temporary(os.get(), fd.get(), temp_path.get(), chunks, mode.get()) &&
        call_method(os.get(), "replace", temp_path.get(), real_path.get())) {
        return true;
    }
    keeping_error([&] { Ref removed = call_method(os.get(), "remove", temp_path.get()); });
    return false;
}

Ref not_found_message(PyObject* target_line) noexcept {
    Ref empty = text("");
    Ref anchor = empty ? Ref(PyObject_Format(target_line, empty.get())) : Ref();
    if (!anchor) {
        return {};
    }
    return Ref(PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", anchor.get()));
}

// Steps 1 to 5; false with the error set.
bool run_steps(Placement placement, PyObject* file_path, PyObject* code_to_add, PyObject* target_line) noexcept {
    Ref lines = read_lines(file_path);
    if (!lines) {
        return false;
    }
    bool found = false;
    Ref chunks = build_chunks(placement, lines.get(), code_to_add, target_line, found);
    if (!chunks) {
        return false;
    }
    if (!found) {
        Ref message = not_found_message(target_line);
        return message && print_line(message.get());
    }
    return write_atomically(file_path, chunks.get());
}

}  // namespace

Ref read_lines(PyObject* file_path) noexcept {
    Ref open = builtin("open");
    Ref read_mode = text("r");
    Ref file = open && read_mode ? call(open.get(), file_path, read_mode.get()) : Ref();
    if (!file) {
        return {};
    }
    Ref read = call_method(file.get(), "readlines");
    Ref lines = read ? Ref(PySequence_List(read.get())) : Ref();
    if (!lines) {
        keeping_error([&] { Ref closed = call_method(file.get(), "close"); });
        return {};
    }
    if (!call_method(file.get(), "close")) {
        return {};
    }
    return lines;
}

Py_ssize_t find_anchor(PyObject* lines, PyObject* target_line) noexcept {
    const Py_ssize_t count = PyList_GET_SIZE(lines);
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int contains = PySequence_Contains(PyList_GET_ITEM(lines, i), target_line);
        if (contains != 0) {
            return contains < 0 ? -2 : i;
        }
    }
    return -1;
}

Ref without_newline(PyObject* line) noexcept {
    Ref newline = text("\n");
    Ref ends = newline ? call_method(line, "endswith", newline.get()) : Ref();
    if (!ends) {
        return {};
    }
    const int truth = PyObject_IsTrue(ends.get());
    if (truth <= 0) {
        return truth < 0 ? Ref() : Ref::borrow(line);
    }
    const Py_ssize_t length = PyObject_Length(line);
    if (length < 0) {
        return {};
    }
    return Ref(PySequence_GetSlice(line, 0, length - 1));
}

bool print_line(PyObject* value) noexcept {
    Ref print = builtin("print");
    return print && call(print.get(), value);
}

Ref insert_after_anchor(Placement placement, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line) noexcept {
    if (!run_steps(placement, file_path, code_to_add, target_line)) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return {};
        }
        Ref error(PyErr_GetRaisedException());
        Ref message(PyUnicode_FromFormat("An error occurred: %S", error.get()));
        if (!message || !print_line(message.get())) {
            return {};
        }
    }
    return Ref::borrow(Py_None);
}

}  // namespace add_strategy
