// Line-anchored insertion of text into a text file, and the pieces of it that the
// registration reuses.
#pragma once

#include "capi/ref.hpp"

namespace add_strategy {

// Where the inserted text lands relative to the first line that contains the anchor.
enum class Placement {
    after_line,         // in place of the anchor line's newline
    after_two_lines,    // after the line that follows the anchor line
    after_three_lines,  // after the third line that follows the anchor line
};

// The operation behind add_code_after_line and its two variants. Ordinary errors
// (the Exception family) are reported on the console and the result is None; an empty
// Ref with the exception set means an error outside that family, or a failed report.
capi::Ref insert_after_anchor(Placement placement, PyObject* file_path, PyObject* code_to_add,
                              PyObject* target_line) noexcept;

// All lines of the text file at `file_path`, read through the builtin open in mode "r"
// and readlines(); the file is closed again, also when reading fails.
capi::Ref read_lines(PyObject* file_path) noexcept;

// Index of the first of `lines` that contains `target_line`: -1 when none does,
// -2 with an exception set when the test fails.
Py_ssize_t find_anchor(PyObject* lines, PyObject* target_line) noexcept;

// `line` with one trailing newline removed, when it has one.
capi::Ref without_newline(PyObject* line) noexcept;

// Prints one value through the builtin print.
bool print_line(PyObject* text) noexcept;

}  // namespace add_strategy
