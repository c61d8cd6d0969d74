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

// The file that one attempt of an edit reads, as it was when read: held open from before
// the read until the write, so that the write goes to that file or to none, and so that no
// other file can take its identity meanwhile.
struct ReadFile {
    Descriptor held;  // locked (flock) against the other registering processes, when asked
    struct Stamp {
        unsigned long long device = 0, inode = 0;
        long long size = 0, modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
    } stamp;  // taken before the read
};

// Opens the regular file at `file_path` for reading into `file.held`. With `lock`, waits for
// an exclusive advisory lock (flock) on it, held until `file.held` is closed (the lock dies
// with its process); false when the path names another file once the lock is had: the file
// locked was replaced while waiting. Where the platform or the file system has no such
// locks (or refuses them for a descriptor open for reading), the file is read unlocked.
bool open_for_edit(const State& state, PyObject* file_path, bool lock, ReadFile& file);

// All lines of `file` as a tuple, read through the builtin open in mode "r" and readlines()
// from a duplicate of its descriptor; the duplicate is closed again, also when reading
// fails. The stamp is taken before the read.
capi::Ref read_lines(const State& state, ReadFile& file);

// Replaces the content of the file read as `file` by the text chunks of the tuple `chunks`,
// as the builtin open in mode "w" would write them, when `file_path` still names that file
// and the file is unchanged since it was read; false, writing nothing and leaving nothing
// behind, otherwise: the edit is to start over from the file at the path.
bool write_chunks(const State& state, PyObject* file_path, const ReadFile& file, PyObject* chunks);

}  // namespace add_strategy
