// The edited file as the insertion opens, locks, reads and writes it. Each function throws
// capi::PyError when a step fails.
#pragma once

#include "capi/ref.hpp"
#include "installer/state.hpp"

#include <utility>

namespace add_strategy {

// A descriptor of the os module: closed through os.close when dropped, where any error of
// that close is dropped too and the exception set before stays set.
class Descriptor {
public:
    Descriptor() noexcept = default;
    Descriptor(PyObject* os, capi::Ref fd) noexcept : os_(capi::Ref::new_ref(os)), fd_(std::move(fd)) {}
    Descriptor(Descriptor&&) noexcept = default;
    // Closes the descriptor held, if any, and holds the other one's instead.
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor() { close(); }

    PyObject* get() const noexcept { return fd_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

    // For a descriptor that a file object now owns and closes.
    void hand_over() noexcept { fd_.reset(); }
    void close() noexcept;

private:
    capi::Ref os_;
    capi::Ref fd_;
};

// Waits for an exclusive advisory lock (flock) on the regular file at `file_path` and
// holds it in `lock` until that is closed; the lock dies with its process. A file that
// was replaced by another one while waiting is let go and the new one locked. Where the
// platform or the file system has no such locks, `lock` stays empty.
void lock_file(const State& state, PyObject* file_path, Descriptor& lock);

// All lines of the regular file at `file_path` (of `lock`'s file when it holds one) as a
// tuple, read through the builtin open in mode "r" and readlines(); the file is closed
// again, also when reading fails. A path that is not a regular file is refused without
// being opened in a way that could wait.
capi::Ref read_lines(const State& state, PyObject* file_path, const Descriptor& lock);

// Replaces the content of the file at `file_path` by the text chunks of the tuple `chunks`,
// as the builtin open in mode "w" would write them.
void write_chunks(const State& state, PyObject* file_path, PyObject* chunks);

}  // namespace add_strategy
