// The edited file: opened only when it is a regular file, locked against the other
// processes that register into it, read as text lines and written back.
//
// Writing decides as a plain open for writing would: a file that may not be written is
// refused with the error of that open. The new content then replaces the file through a
// temporary file beside it, so that a write failing part-way (an unencodable character, a
// full disk, an interrupt) leaves the old content in place and no temporary file behind.
// Where the folder takes no new file, or where a replacement would differ from the file
// written in place (more than one name, an owner or group the writer cannot give a new
// file), the file is written in place, as a plain write does, once its whole new text has
// been encoded.

#include "installer/page_file.hpp"

#include "installer/calls.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

namespace add_strategy {

using capi::Ref;

void Descriptor::reset(PyObject* os, Ref fd) noexcept {
    close();
    os_ = Ref::new_ref(os);
    fd_ = std::move(fd);
}

void Descriptor::close() noexcept {
    if (fd_) {
        keeping_error([&] {
            Ref fd = std::move(fd_);
            Ref closed = call_method(os_.get(), "close", fd.get());
        });
    }
}

namespace {

// os.<name>, or None where the platform has no such attribute.
Ref optional_attr(PyObject* os, const char* name) noexcept {
    Ref value = attr(os, name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return Ref::new_ref(Py_None);
    }
    return value;
}

// The os.O_* flags `required`, and those of `optional` that the platform has, or'ed.
Ref os_flags(PyObject* os, std::initializer_list<const char*> required,
             std::initializer_list<const char*> optional) noexcept {
    Ref flags = Ref::steal(PyLong_FromLong(0));
    for (const char* name : required) {
        Ref flag = flags ? attr(os, name) : Ref();
        flags = flag ? Ref::steal(PyNumber_Or(flags.get(), flag.get())) : Ref();
    }
    for (const char* name : optional) {
        Ref flag = flags ? optional_attr(os, name) : Ref();
        if (flag.get() != Py_None) {
            flags = flag ? Ref::steal(PyNumber_Or(flags.get(), flag.get())) : Ref();
        }
    }
    return flags;
}

// Raises, for a `status` (os.stat_result) that is not a regular file's, what opening
// `file_path` as a file gives: a directory the error of an open, anything else (a FIFO, a
// socket, a device) "Not a regular file".
bool check_regular(PyObject* status, PyObject* file_path) noexcept {
    Ref st_mode = attr(status, "st_mode");
    const long mode = st_mode ? PyLong_AsLong(st_mode.get()) : -1;
    if (mode == -1 && PyErr_Occurred()) {
        return false;
    }
    if ((mode & S_IFMT) == S_IFREG) {
        return true;
    }
    if ((mode & S_IFMT) == S_IFDIR) {
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file_path);
    } else {
        PyErr_Format(PyExc_OSError, "Not a regular file: %R", file_path);
    }
    return false;
}

// A descriptor of the regular file at `file_path`, opened with the os flag `access`
// (O_RDONLY or O_WRONLY) and nothing more: a path that is not a regular file is refused
// before it is opened, and after, should another file have taken its place meanwhile; it
// is opened non-blocking, so that such a file cannot hold the open, and made blocking again,
// as a plain open leaves it.
Ref open_regular(PyObject* os, PyObject* file_path, const char* access) noexcept {
    Ref before = call_method(os, "stat", file_path);
    if (!before || !check_regular(before.get(), file_path)) {
        return {};
    }
    Ref non_blocking = optional_attr(os, "O_NONBLOCK");
    Ref flags = non_blocking ? os_flags(os, {access}, {"O_NONBLOCK", "O_BINARY"}) : Ref();
    Descriptor fd(os, flags ? call_method(os, "open", file_path, flags.get()) : Ref());
    Ref opened = fd ? call_method(os, "fstat", fd.get()) : Ref();
    if (!opened || !check_regular(opened.get(), file_path)) {
        return {};
    }
    if (non_blocking.get() != Py_None && !call_method(os, "set_blocking", fd.get(), Py_True)) {
        return {};
    }
    return fd.release();
}

// Writes `chunks` (a tuple) through the builtin open in text mode "w" on `fd` (default
// encoding, platform line ends), flushes them to disk and closes the file.
bool write_text(PyObject* os, Descriptor fd, PyObject* chunks) noexcept {
    Ref open = builtin("open");
    Ref write_mode = text("w");
    Ref file = open && write_mode ? call(open.get(), fd.get(), write_mode.get()) : Ref();
    if (!file) {
        return false;
    }
    Ref handed_over = fd.release();  // closed with the file from now on
    bool written = true;
    // A tuple: its size and its items stay as they are whatever write() does.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(chunks) && written; ++i) {
        written = static_cast<bool>(call_method(file.get(), "write", PyTuple_GET_ITEM(chunks, i)));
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
    return static_cast<bool>(call_method(file.get(), "close"));
}

// Encodes `chunks` as the text layer of a plain open for writing does (default encoding,
// strict errors, platform line ends) without writing them anywhere: the error is the one
// that writing them would raise.
bool check_encodable(PyObject* chunks) noexcept {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref sink = io ? call_method(io.get(), "BytesIO") : Ref();
    Ref layer = sink ? call_method(io.get(), "TextIOWrapper", sink.get()) : Ref();
    if (!layer) {
        return false;
    }
    bool encoded = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(chunks) && encoded; ++i) {
        encoded = static_cast<bool>(call_method(layer.get(), "write", PyTuple_GET_ITEM(chunks, i)));
    }
    encoded = encoded && call_method(layer.get(), "flush");
    keeping_error([&] { Ref closed = call_method(layer.get(), "close"); });
    return encoded;
}

// Creates ".<name>.<random>.tmp" beside the file at `real_path` (a text path), readable
// and writable by its owner only; returns its descriptor and sets `temp_path`.
Ref create_temporary(PyObject* os, PyObject* os_path, PyObject* real_path, Ref& temp_path) noexcept {
    Ref folder = call_method(os_path, "dirname", real_path);
    Ref name = folder ? call_method(os_path, "basename", real_path) : Ref();
    // Binary at the descriptor level where the platform has such a flag: the text layer
    // above it translates line ends itself.
    Ref flags = name ? os_flags(os, {"O_WRONLY", "O_CREAT", "O_EXCL"}, {"O_BINARY"}) : Ref();
    Ref owner_only = flags ? Ref::steal(PyLong_FromLong(0600)) : Ref();
    Ref random_size = owner_only ? Ref::steal(PyLong_FromLong(6)) : Ref();
    if (!random_size) {
        return {};
    }
    for (int attempt = 1;; ++attempt) {
        Ref random = call_method(os, "urandom", random_size.get());
        Ref token = random ? call_method(random.get(), "hex") : Ref();
        Ref file_name = token ? Ref::steal(PyUnicode_FromFormat(".%U.%U.tmp", name.get(), token.get())) : Ref();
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

// Gives the new file `fd` the owner and group of the file whose os.stat_result is
// `status`, where they differ from its own.
bool take_owner(PyObject* os, PyObject* fd, PyObject* status) noexcept {
    Ref own = call_method(os, "fstat", fd);
    Ref uid = own ? attr(status, "st_uid") : Ref();
    Ref gid = uid ? attr(status, "st_gid") : Ref();
    Ref own_uid = gid ? attr(own.get(), "st_uid") : Ref();
    Ref own_gid = own_uid ? attr(own.get(), "st_gid") : Ref();
    const int same_uid = own_gid ? PyObject_RichCompareBool(uid.get(), own_uid.get(), Py_EQ) : -1;
    const int same_gid = same_uid >= 0 ? PyObject_RichCompareBool(gid.get(), own_gid.get(), Py_EQ) : -1;
    if (same_gid < 0) {
        return false;
    }
    return (same_uid == 1 && same_gid == 1) || call_method(os, "fchown", fd, uid.get(), gid.get());
}

enum class Replacement { done, failed, not_here };

// Replaces the file at `file_path`, whose os.stat_result is `status`, by a temporary file
// that holds `chunks`; `not_here` when the file is to be written in place instead. A
// symbolic link stays a link: its target is the file that is replaced.
Replacement replace_through_temporary(PyObject* os, PyObject* file_path, PyObject* chunks, PyObject* status) noexcept {
    Ref links = attr(status, "st_nlink");
    const long link_count = links ? PyLong_AsLong(links.get()) : -1;
    if (link_count == -1 && PyErr_Occurred()) {
        return Replacement::failed;
    }
    if (link_count != 1) {
        return Replacement::not_here;  // writing in place keeps every name of the file
    }
    Ref os_path = attr(os, "path");
    Ref resolved = os_path ? call_method(os_path.get(), "realpath", file_path) : Ref();
    Ref real_path = resolved ? call_method(os, "fsdecode", resolved.get()) : Ref();
    Ref st_mode = real_path ? attr(status, "st_mode") : Ref();
    Ref permission_mask = st_mode ? Ref::steal(PyLong_FromLong(07777)) : Ref();
    Ref mode = permission_mask ? Ref::steal(PyNumber_And(st_mode.get(), permission_mask.get())) : Ref();
    if (!mode) {
        return Replacement::failed;
    }
    Ref temp_path;
    Descriptor temp(os, create_temporary(os, os_path.get(), real_path.get(), temp_path));
    if (!temp) {
        return clear_refusal() ? Replacement::not_here : Replacement::failed;
    }
    auto remove_temporary = [&] { keeping_error([&] { Ref removed = call_method(os, "remove", temp_path.get()); }); };
    if (!take_owner(os, temp.get(), status)) {
        const Replacement outcome = clear_refusal() ? Replacement::not_here : Replacement::failed;
        temp.close();
        remove_temporary();
        return outcome;
    }
    if (write_text(os, std::move(temp), chunks) && call_method(os, "chmod", temp_path.get(), mode.get()) &&
        call_method(os, "replace", temp_path.get(), real_path.get())) {
        return Replacement::done;
    }
    remove_temporary();
    return Replacement::failed;
}

// Writes `chunks` into the file of `fd`, opened for writing, in place of its content; the
// file is emptied only once the whole new text has been encoded.
bool write_in_place(PyObject* os, Descriptor fd, PyObject* chunks) noexcept {
    if (!check_encodable(chunks)) {
        return false;
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero || !call_method(os, "ftruncate", fd.get(), zero.get())) {
        return false;
    }
    return write_text(os, std::move(fd), chunks);
}

}  // namespace

bool lock_file(PyObject* os, PyObject* file_path, Descriptor& lock) noexcept {
    Ref fcntl = Ref::steal(PyImport_ImportModule("fcntl"));
    if (!fcntl) {
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
            return false;
        }
        PyErr_Clear();  // no advisory locks on this platform
        return true;
    }
    Ref exclusive = attr(fcntl.get(), "LOCK_EX");
    Ref os_path = exclusive ? attr(os, "path") : Ref();
    if (!os_path) {
        return false;
    }
    for (;;) {
        lock.reset(os, open_regular(os, file_path, "O_RDONLY"));
        if (!lock) {
            return false;
        }
        if (!call_method(fcntl.get(), "flock", lock.get(), exclusive.get())) {
            if (!has_errno({ENOLCK, EOPNOTSUPP})) {
                return false;
            }
            PyErr_Clear();  // no advisory locks on this file system
            lock.close();
            return true;
        }
        // The file is replaced by rename: the one locked must still be the one at the path.
        Ref held = call_method(os, "fstat", lock.get());
        Ref current = held ? call_method(os, "stat", file_path) : Ref();
        Ref same = current ? call_method(os_path.get(), "samestat", held.get(), current.get()) : Ref();
        const int truth = same ? PyObject_IsTrue(same.get()) : -1;
        if (truth != 0) {
            return truth == 1;
        }
    }
}

Ref read_lines(PyObject* os, PyObject* file_path, const Descriptor& lock) noexcept {
    Descriptor fd(os, lock ? call_method(os, "dup", lock.get()) : open_regular(os, file_path, "O_RDONLY"));
    if (!fd) {
        return {};
    }
    Ref open = builtin("open");
    Ref read_mode = text("r");
    Ref file = open && read_mode ? call(open.get(), fd.get(), read_mode.get()) : Ref();
    if (!file) {
        return {};
    }
    Ref handed_over = fd.release();  // closed with the file from now on
    Ref read = call_method(file.get(), "readlines");
    Ref lines = read ? Ref::steal(PySequence_Tuple(read.get())) : Ref();
    if (!lines) {
        keeping_error([&] { Ref closed = call_method(file.get(), "close"); });
        return {};
    }
    if (!call_method(file.get(), "close")) {
        return {};
    }
    return lines;
}

bool write_chunks(PyObject* os, PyObject* file_path, PyObject* chunks) noexcept {
    Descriptor out(os, open_regular(os, file_path, "O_WRONLY"));
    Ref status = out ? call_method(os, "fstat", out.get()) : Ref();
    if (!status) {
        return false;
    }
    switch (replace_through_temporary(os, file_path, chunks, status.get())) {
        case Replacement::done:
            return true;
        case Replacement::failed:
            return false;
        case Replacement::not_here:
            break;
    }
    return write_in_place(os, std::move(out), chunks);
}

}  // namespace add_strategy
