// Line-anchored insertion of text into a text file.
#pragma once

#include "capi/ref.hpp"
#include "installer/state.hpp"

namespace add_strategy {

// Where the inserted text lands relative to the first line that contains the anchor.
enum class Placement {
    after_line,         // in place of the anchor line's newline
    after_two_lines,    // after the line that follows the anchor line
    after_three_lines,  // after the third line that follows the anchor line
};

// Tells from the lines read (a tuple) and the index of the first line that holds the
// anchor whether the text is there already. It runs no code of the interpreter's user.
using AlreadyInserted = bool (*)(PyObject* lines, Py_ssize_t anchor) noexcept;

// The operation behind add_code_after_line and its two variants. Ordinary errors
// (the Exception family) are reported on the console and the result is None; an error
// outside that family, or a failed report, is thrown as capi::PyError.
//
// With `already_inserted`, the insertion is made once: the file is locked against the
// other processes that insert into it this way, and it is left untouched, and nothing
// printed, when the lines read say that the text is there already.
capi::Ref insert_after_anchor(const State& state, Placement placement, PyObject* file_path, PyObject* code_to_add,
                              PyObject* target_line, AlreadyInserted already_inserted = nullptr);

}  // namespace add_strategy
