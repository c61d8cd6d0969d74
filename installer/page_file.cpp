// The edited file: opened only when it is a regular file, locked against the other
// processes that register into it, read as text lines and written back.
//
// Writing decides as a plain open for writing would: a file that may not be written is
// refused with the error of that open. The new content then replaces the file through a
// temporary file beside it (tempfile.mkstemp, then os.replace), so that a write failing
// part-way (an unencodable character, a full disk, an interrupt) leaves the old content in
// place and no temporary file behind. Where the folder takes no new file, or where a
// replacement would differ from the file written in place (more than one name, an owner or
// group the writer cannot give a new file), the file is written in place, as a plain write
// does, once its whole new text has been encoded.

#include "installer/page_file.hpp"

#include "capi/call.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

namespace add_strategy {

using capi::attr;
using capi::call;
using capi::call_method;
using capi::PyError;
using capi::Ref;
using capi::require_truth;
using capi::steal_or_throw;

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        close();
        os_ = std::move(other.os_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void Descriptor::close() noexcept {
    if (fd_) {
        capi::keeping_error([&] {
            Ref fd = std::move(fd_);
            call_method(os_, "close", fd);
        });
    }
}

namespace {

long as_long(PyObject* value) {
    const long number = PyLong_AsLong(value);
    if (number == -1 && PyErr_Occurred() != nullptr) {
        throw PyError();
    }
    return number;
}

// os.<access> (O_RDONLY or O_WRONLY), or'ed with those os.O_* flags of `optional` that the
// platform has.
Ref os_flags(PyObject* os, const char* access, std::initializer_list<const char*> optional) {
    Ref flags = attr(os, access);
    for (const char* name : optional) {
        Ref flag = capi::optional_attr(os, name);
        if (flag) {
            flags = steal_or_throw(PyNumber_Or(flags.get(), flag.get()));
        }
    }
    return flags;
}

// Raises, for a `status` (os.stat_result) that is not a regular file's, what opening
// `file_path` as a file gives: a directory the error of an open, anything else (a FIFO, a
// socket, a device) "Not a regular file".
void check_regular(PyObject* status, PyObject* file_path) {
    Ref st_mode = attr(status, "st_mode");
    const long mode = as_long(st_mode.get());
    if ((mode & S_IFMT) == S_IFREG) {
        return;
    }
    if ((mode & S_IFMT) == S_IFDIR) {
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file_path);
    } else {
        PyErr_Format(PyExc_OSError, "Not a regular file: %R", file_path);
    }
    throw PyError();
}

// The regular file at `file_path`, opened with the os flag `access` (O_RDONLY or O_WRONLY)
// and nothing more: a path that is not a regular file is refused before it is opened, and
// after, should another file have taken its place meanwhile; it is opened non-blocking, so
// that such a file cannot hold the open, and made blocking again, as a plain open leaves it.
Descriptor open_regular(const State& state, PyObject* file_path, const char* access) {
    PyObject* os = state.os.get();
    Ref before = call_method(os, "stat", file_path);
    check_regular(before.get(), file_path);
    Ref non_blocking = capi::optional_attr(os, "O_NONBLOCK");
    Ref flags = os_flags(os, access, {"O_NONBLOCK", "O_BINARY"});
    Descriptor fd(os, call_method(os, "open", file_path, flags));
    Ref opened = call_method(os, "fstat", fd.get());
    check_regular(opened.get(), file_path);
    if (non_blocking) {
        call_method(os, "set_blocking", fd.get(), Py_True);
    }
    return fd;
}

// Writes `chunks` (a tuple) through the builtin open in text mode "w" on `fd` (default
// encoding, platform line ends), flushes them to disk and closes the file.
void write_text(const State& state, Descriptor fd, PyObject* chunks) {
    Ref open = builtin(state, "open");
    Ref write_mode = capi::text("w");
    Ref file = call(open, fd.get(), write_mode);
    fd.hand_over();  // closed with the file from now on
    try {
        // A tuple: its size and its items stay as they are whatever write() does.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(chunks); ++i) {
            call_method(file, "write", PyTuple_GET_ITEM(chunks, i));
        }
        call_method(file, "flush");
        Ref number = call_method(file, "fileno");
        call_method(state.os, "fsync", number);
    } catch (...) {
        // Closing also closes the descriptor when the final flush fails.
        capi::keeping_error([&] { call_method(file, "close"); });
        throw;
    }
    call_method(file, "close");
}

// Encodes `chunks` as the text layer of a plain open for writing does (default encoding,
// strict errors, platform line ends) without writing them anywhere: the error is the one
// that writing them would raise.
void check_encodable(PyObject* chunks) {
    Ref io = steal_or_throw(PyImport_ImportModule("io"));
    Ref sink = call_method(io, "BytesIO");
    Ref layer = call_method(io, "TextIOWrapper", sink);
    try {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(chunks); ++i) {
            call_method(layer, "write", PyTuple_GET_ITEM(chunks, i));
        }
        call_method(layer, "flush");
    } catch (...) {
        capi::keeping_error([&] { call_method(layer, "close"); });
        throw;
    }
    capi::keeping_error([&] { call_method(layer, "close"); });
}

// Whether the error set is an OSError whose errno is one of `numbers`; the error stays set.
bool has_errno(std::initializer_list<int> numbers) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) {
        return false;
    }
    PyObject* error = PyErr_GetRaisedException();
    PyObject* number = reinterpret_cast<PyOSErrorObject*>(error)->myerrno;  // borrowed
    const long value = number != nullptr && PyLong_Check(number) ? PyLong_AsLong(number) : -1;
    PyErr_SetRaisedException(error);  // also in place of an overflow of PyLong_AsLong
    for (const int candidate : numbers) {
        if (value == candidate) {
            return true;
        }
    }
    return false;
}

// Whether the error set is a refusal by the folder or the file system (no permission, a
// read-only file system), after which a plain write in place is still to be tried; the
// error is then cleared.
bool clear_refusal() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_PermissionError) && !has_errno({EROFS})) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// A new file beside the file to replace, removed again unless it has taken that file's place.
class TemporaryFile {
public:
    TemporaryFile(PyObject* os, Ref fd, Ref path) noexcept
        : os_(Ref::new_ref(os)), fd_(os, std::move(fd)), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        fd_.close();
        if (path_) {
            capi::keeping_error([&] { call_method(os_, "remove", path_); });
        }
    }

    Descriptor& fd() noexcept { return fd_; }
    PyObject* path() const noexcept { return path_.get(); }
    // It is the file at its target's path now.
    void replaced() noexcept { path_.reset(); }

private:
    Ref os_;
    Descriptor fd_;
    Ref path_;
};

// Creates ".<name>.XXXXXXXX.tmp" beside the file at `real_path` (a text path), readable and
// writable by its owner only, through tempfile.mkstemp.
Ref make_temporary(PyObject* os_path, PyObject* real_path) {
    Ref folder = call_method(os_path, "dirname", real_path);
    Ref name = call_method(os_path, "basename", real_path);
    Ref prefix = steal_or_throw(PyUnicode_FromFormat(".%U.", name.get()));
    Ref suffix = capi::text(".tmp");
    Ref tempfile = steal_or_throw(PyImport_ImportModule("tempfile"));
    return call_method(tempfile, "mkstemp", suffix, prefix, folder);
}

// Gives the new file `fd` the owner and group of the file whose os.stat_result is
// `status`, where they differ from its own.
void take_owner(PyObject* os, PyObject* fd, PyObject* status) {
    Ref own = call_method(os, "fstat", fd);
    Ref uid = attr(status, "st_uid");
    Ref gid = attr(status, "st_gid");
    Ref own_uid = attr(own, "st_uid");
    Ref own_gid = attr(own, "st_gid");
    const bool same_uid = require_truth(PyObject_RichCompareBool(uid.get(), own_uid.get(), Py_EQ));
    const bool same_gid = require_truth(PyObject_RichCompareBool(gid.get(), own_gid.get(), Py_EQ));
    if (!same_uid || !same_gid) {
        call_method(os, "fchown", fd, uid, gid);
    }
}

// Replaces the file at `file_path`, whose os.stat_result is `status`, by a temporary file
// that holds `chunks`; false when the file is to be written in place instead. A symbolic
// link stays a link: its target is the file that is replaced.
bool replace_through_temporary(const State& state, PyObject* file_path, PyObject* chunks, PyObject* status) {
    PyObject* os = state.os.get();
    Ref links = attr(status, "st_nlink");
    if (as_long(links.get()) != 1) {
        return false;  // writing in place keeps every name of the file
    }
    Ref os_path = attr(os, "path");
    Ref resolved = call_method(os_path, "realpath", file_path);
    Ref real_path = call_method(os, "fsdecode", resolved);
    Ref st_mode = attr(status, "st_mode");
    Ref permission_mask = steal_or_throw(PyLong_FromLong(07777));
    Ref mode = steal_or_throw(PyNumber_And(st_mode.get(), permission_mask.get()));
    Ref made;
    try {
        made = make_temporary(os_path.get(), real_path.get());
    } catch (const PyError&) {
        if (clear_refusal()) {
            return false;
        }
        throw;
    }
    if (!PyTuple_Check(made.get()) || PyTuple_GET_SIZE(made.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "tempfile.mkstemp() did not return a (descriptor, path) pair");
        throw PyError();
    }
    TemporaryFile temp(os, Ref::new_ref(PyTuple_GET_ITEM(made.get(), 0)),
                       Ref::new_ref(PyTuple_GET_ITEM(made.get(), 1)));
    try {
        take_owner(os, temp.fd().get(), status);
    } catch (const PyError&) {
        if (clear_refusal()) {
            return false;
        }
        throw;
    }
    write_text(state, std::move(temp.fd()), chunks);
    call_method(os, "chmod", temp.path(), mode);
    call_method(os, "replace", temp.path(), real_path);
    temp.replaced();
    return true;
}

// Writes `chunks` into the file of `fd`, opened for writing, in place of its content; the
// file is emptied only once the whole new text has been encoded.
void write_in_place(const State& state, Descriptor fd, PyObject* chunks) {
    check_encodable(chunks);
    Ref zero = steal_or_throw(PyLong_FromLong(0));
    call_method(state.os, "ftruncate", fd.get(), zero);
    write_text(state, std::move(fd), chunks);
}

}  // namespace

void lock_file(const State& state, PyObject* file_path, Descriptor& lock) {
    PyObject* os = state.os.get();
    Ref fcntl = Ref::steal(PyImport_ImportModule("fcntl"));
    if (!fcntl) {
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
            throw PyError();
        }
        PyErr_Clear();  // no advisory locks on this platform
        return;
    }
    Ref exclusive = attr(fcntl, "LOCK_EX");
    Ref os_path = attr(os, "path");
    for (;;) {
        lock = open_regular(state, file_path, "O_RDONLY");
        try {
            call_method(fcntl, "flock", lock.get(), exclusive);
        } catch (const PyError&) {
            if (!has_errno({ENOLCK, EOPNOTSUPP})) {
                throw;
            }
            PyErr_Clear();  // no advisory locks on this file system
            lock.close();
            return;
        }
        // The file is replaced by rename: the one locked must still be the one at the path.
        Ref held = call_method(os, "fstat", lock.get());
        Ref current = call_method(os, "stat", file_path);
        Ref same = call_method(os_path, "samestat", held, current);
        if (require_truth(PyObject_IsTrue(same.get()))) {
            return;
        }
    }
}

Ref read_lines(const State& state, PyObject* file_path, const Descriptor& lock) {
    PyObject* os = state.os.get();
    Descriptor fd =
        lock ? Descriptor(os, call_method(os, "dup", lock.get())) : open_regular(state, file_path, "O_RDONLY");
    Ref open = builtin(state, "open");
    Ref read_mode = capi::text("r");
    Ref file = call(open, fd.get(), read_mode);
    fd.hand_over();  // closed with the file from now on
    Ref read;
    Ref lines;
    try {
        read = call_method(file, "readlines");
        lines = steal_or_throw(PySequence_Tuple(read.get()));
    } catch (...) {
        capi::keeping_error([&] { call_method(file, "close"); });
        throw;
    }
    call_method(file, "close");
    return lines;
}

void write_chunks(const State& state, PyObject* file_path, PyObject* chunks) {
    Descriptor out = open_regular(state, file_path, "O_WRONLY");
    Ref status = call_method(state.os, "fstat", out.get());
    if (!replace_through_temporary(state, file_path, chunks, status.get())) {
        write_in_place(state, std::move(out), chunks);
    }
}

}  // namespace add_strategy
