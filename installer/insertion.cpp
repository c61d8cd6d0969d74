// Line-anchored insertion: read the file's lines, build the new content as a tuple of
// chunks, and write it back only when the anchor was found.
//
// The lines and the chunks are tuples, so that the code they run (a line's __contains__
// or endswith, a replaced open's file methods) can neither resize nor empty what is being
// walked, nor drop a line still in use.

#include "installer/insertion.hpp"

#include "installer/calls.hpp"
#include "installer/page_file.hpp"

namespace add_strategy {

using capi::Ref;

namespace {

// Index of the first of `lines` (a tuple) that contains `target_line`: -1 when none does,
// -2 with an exception set when the test fails.
Py_ssize_t find_anchor(PyObject* lines, PyObject* target_line) noexcept {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lines); ++i) {
        const int contains = PySequence_Contains(PyTuple_GET_ITEM(lines, i), target_line);
        if (contains != 0) {
            return contains < 0 ? -2 : i;
        }
    }
    return -1;
}

// `line` with one trailing newline removed, when it has one.
Ref without_newline(PyObject* line) noexcept {
    Ref newline = text("\n");
    Ref ends = newline ? call_method(line, "endswith", newline.get()) : Ref();
    if (!ends) {
        return {};
    }
    const int truth = PyObject_IsTrue(ends.get());
    if (truth <= 0) {
        return truth < 0 ? Ref() : Ref::new_ref(line);
    }
    const Py_ssize_t length = PyObject_Length(line);
    if (length < 0) {
        return {};
    }
    return Ref::steal(PySequence_GetSlice(line, 0, length - 1));
}

// Step 3: every line of `lines` once, with `code_to_add` after the line `anchor`, the
// first that holds the anchor (or after the lines passed over below it).
Ref build_chunks(Placement placement, PyObject* lines, Py_ssize_t anchor, PyObject* code_to_add) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(lines);
    const Py_ssize_t following = count - anchor - 1;
    Py_ssize_t insert_at = anchor + 1;
    Ref anchor_chunk = Ref::new_ref(PyTuple_GET_ITEM(lines, anchor));
    switch (placement) {
        case Placement::after_line:
            anchor_chunk = without_newline(anchor_chunk.get());
            if (!anchor_chunk) {
                return {};
            }
            break;
        case Placement::after_two_lines:
            insert_at += following >= 1 ? 1 : 0;
            break;
        case Placement::after_three_lines:
            insert_at += following >= 3 ? 3 : 0;
            break;
    }
    Ref chunks = Ref::steal(PyTuple_New(count + 1));
    if (!chunks) {
        return {};
    }
    for (Py_ssize_t i = 0; i <= count; ++i) {
        PyObject* chunk = i == insert_at ? code_to_add
                          : i == anchor  ? anchor_chunk.get()
                                         : PyTuple_GET_ITEM(lines, i < insert_at ? i : i - 1);
        PyTuple_SET_ITEM(chunks.get(), i, Py_NewRef(chunk));
    }
    return chunks;
}

bool print_line(PyObject* value) noexcept {
    Ref print = builtin("print");
    return print && call(print.get(), value);
}

Ref not_found_message(PyObject* target_line) noexcept {
    Ref empty = text("");
    Ref anchor = empty ? Ref::steal(PyObject_Format(target_line, empty.get())) : Ref();
    if (!anchor) {
        return {};
    }
    return Ref::steal(PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", anchor.get()));
}

// Steps 1 to 5; false with the error set.
bool run_steps(Placement placement, PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
               AlreadyInserted already_inserted) noexcept {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) {
        return false;
    }
    // Held until the file is written: another process that inserts once waits for it.
    Descriptor lock;
    if (already_inserted != nullptr && !lock_file(os.get(), file_path, lock)) {
        return false;
    }
    Ref lines = read_lines(os.get(), file_path, lock);
    const Py_ssize_t anchor = lines ? find_anchor(lines.get(), target_line) : -2;
    if (anchor == -2) {
        return false;
    }
    if (anchor == -1) {
        Ref message = not_found_message(target_line);
        return message && print_line(message.get());
    }
    if (already_inserted != nullptr && already_inserted(lines.get(), anchor)) {
        return true;
    }
    Ref chunks = build_chunks(placement, lines.get(), anchor, code_to_add);
    return chunks && write_chunks(os.get(), file_path, chunks.get());
}

}  // namespace

Ref insert_after_anchor(Placement placement, PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
                        AlreadyInserted already_inserted) noexcept {
    if (!run_steps(placement, file_path, code_to_add, target_line, already_inserted)) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return {};
        }
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref message = Ref::steal(PyUnicode_FromFormat("An error occurred: %S", error.get()));
        if (!message || !print_line(message.get())) {
            return {};
        }
    }
    return Ref::new_ref(Py_None);
}

}  // namespace add_strategy
