// Line-anchored insertion: read the file's lines, build the new content as a tuple of
// chunks, and write it back only when the anchor was found.
//
// The lines and the chunks are tuples, so that the code they run (a line's __contains__
// or endswith, a replaced open's file methods) can neither resize nor empty what is being
// walked, nor drop a line still in use.

#include "installer/insertion.hpp"

#include "capi/call.hpp"
#include "capi/operators.hpp"
#include "installer/page_file.hpp"

namespace add_strategy {

using capi::call;
using capi::call_method;
using capi::PyError;
using capi::Ref;
using capi::steal_or_throw;

namespace {

// Index of the first of `lines` (a tuple) that contains `target_line`, or -1 when none does.
Py_ssize_t find_anchor(PyObject* lines, PyObject* target_line) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lines); ++i) {
        if (capi::require_truth(PySequence_Contains(PyTuple_GET_ITEM(lines, i), target_line))) {
            return i;
        }
    }
    return -1;
}

// `line` with one trailing newline removed, when it has one.
Ref without_newline(PyObject* line) {
    Ref newline = capi::text("\n");
    Ref ends = call_method(line, "endswith", newline);
    if (!capi::truth(ends.get())) {
        return Ref::new_ref(line);
    }
    const Py_ssize_t length = PyObject_Length(line);
    if (length < 0) {
        throw PyError();
    }
    return steal_or_throw(PySequence_GetSlice(line, 0, length - 1));
}

// Step 3: every line of `lines` once, with `code_to_add` after the line `anchor`, the
// first that holds the anchor (or after the lines passed over below it).
Ref build_chunks(Placement placement, PyObject* lines, Py_ssize_t anchor, PyObject* code_to_add) {
    const Py_ssize_t count = PyTuple_GET_SIZE(lines);
    const Py_ssize_t following = count - anchor - 1;
    Py_ssize_t insert_at = anchor + 1;
    Ref anchor_chunk = Ref::new_ref(PyTuple_GET_ITEM(lines, anchor));
    switch (placement) {
        case Placement::after_line:
            anchor_chunk = without_newline(anchor_chunk.get());
            break;
        case Placement::after_two_lines:
            insert_at += following >= 1 ? 1 : 0;
            break;
        case Placement::after_three_lines:
            insert_at += following >= 3 ? 3 : 0;
            break;
    }
    Ref chunks = steal_or_throw(PyTuple_New(count + 1));
    for (Py_ssize_t i = 0; i <= count; ++i) {
        PyObject* chunk = i == insert_at ? code_to_add
                          : i == anchor  ? anchor_chunk.get()
                                         : PyTuple_GET_ITEM(lines, i < insert_at ? i : i - 1);
        PyTuple_SET_ITEM(chunks.get(), i, Ref::new_ref(chunk).release());
    }
    return chunks;
}

void print_line(const State& state, PyObject* value) {
    Ref print = builtin(state, "print");
    call(print, value);
}

Ref not_found_message(PyObject* target_line) {
    Ref empty = capi::text("");
    Ref anchor = steal_or_throw(PyObject_Format(target_line, empty.get()));
    return steal_or_throw(PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", anchor.get()));
}

// How many times an edit starts over from the file at the path, when that path names
// another file by the time of the write (or the file read changed meanwhile), before it
// gives up.
constexpr int kAttempts = 10;

// Steps 1 to 5, made on one file: the one that is read is the one written, or none is.
void run_steps(const State& state, Placement placement, PyObject* file_path, PyObject* code_to_add,
               PyObject* target_line, AlreadyInserted already_inserted) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // With a lock, held until the file is written: another process that inserts once waits for it.
        ReadFile file;
        if (!open_for_edit(state, file_path, already_inserted != nullptr, file)) {
            continue;  // replaced while waiting for its lock
        }
        Ref lines = read_lines(state, file);
        const Py_ssize_t anchor = find_anchor(lines.get(), target_line);
        if (anchor < 0) {
            Ref message = not_found_message(target_line);
            print_line(state, message.get());
            return;
        }
        if (already_inserted != nullptr && already_inserted(lines.get(), anchor)) {
            return;
        }
        Ref chunks = build_chunks(placement, lines.get(), anchor, code_to_add);
        if (write_chunks(state, file_path, file, chunks.get())) {
            return;
        }
    }
    PyErr_Format(PyExc_OSError, "%R kept changing while it was being edited: left as it is after %d attempts",
                 file_path, kAttempts);
    throw PyError();
}

}  // namespace

Ref insert_after_anchor(const State& state, Placement placement, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line, AlreadyInserted already_inserted) {
    try {
        run_steps(state, placement, file_path, code_to_add, target_line, already_inserted);
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref message = steal_or_throw(PyUnicode_FromFormat("An error occurred: %S", error.get()));
        print_line(state, message.get());
    }
    return Ref::new_ref(Py_None);
}

}  // namespace add_strategy
