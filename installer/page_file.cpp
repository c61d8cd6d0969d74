// The edited file: opened only when it is a regular file, locked against the other
// processes that register into it, read as text lines and written back.
//
// The file read is held open until the write, and the write goes to that file alone: when
// the path names another file by then (the host replaced its page meanwhile), or the file
// read has changed since, nothing is written and the edit starts over from the file at the
// path (insertion.cpp).
//
// Writing decides as a plain open for writing would: a file that may not be written is
// refused with the error of that open. The new content then replaces the file through a
// temporary file beside it, so that a write failing part-way (an unencodable character, a
// full disk, an interrupt) leaves the old content in place and no temporary file behind.
// The temporary file is made, renamed and removed relative to a descriptor of the folder,
// so that a folder renamed meanwhile still has it found and removed; the last checks that
// the path still names the file read and the renaming are made with no Python code between
// them. Where the folder takes no new file, or where a replacement would differ from the
// file written in place (more than one name, an owner or group the writer cannot give a
// new file), the file is written in place, as a plain write does, once its whole new text
// has been encoded.

#include "installer/page_file.hpp"

#include "capi/call.hpp"
#include "capi/operators.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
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
    // Closing also closes the descriptor when the final flush fails.
    capi::cleaning_up_on_error(
        [&] {
            // A tuple: its size and its items stay as they are whatever write() does.
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(chunks); ++i) {
                call_method(file, "write", PyTuple_GET_ITEM(chunks, i));
            }
            call_method(file, "flush");
            Ref number = call_method(file, "fileno");
            call_method(state.os, "fsync", number);
        },
        [&] { call_method(file, "close"); });
    call_method(file, "close");
}

// Encodes `chunks` as the text layer of a plain open for writing does (default encoding,
// strict errors, platform line ends) without writing them anywhere: the error is the one
// that writing them would raise.
void check_encodable(PyObject* chunks) {
    Ref io = steal_or_throw(PyImport_ImportModule("io"));
    Ref sink = call_method(io, "BytesIO");
    Ref layer = call_method(io, "TextIOWrapper", sink);
    capi::cleaning_up_on_error(
        [&] {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(chunks); ++i) {
                call_method(layer, "write", PyTuple_GET_ITEM(chunks, i));
            }
            call_method(layer, "flush");
        },
        [&] { call_method(layer, "close"); });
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

// The descriptor of `fd` as a C int.
int descriptor_number(PyObject* fd) { return static_cast<int>(as_long(fd)); }

// Raises the OSError of errno for `path` (a text or bytes), as the os module does.
[[noreturn]] void raise_errno(PyObject* path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    throw PyError();
}

// fstatat(dirfd, path, status, flags), with AT_EMPTY_PATH for the file of `dirfd` itself. On
// Linux through statx (glibc 2.28), whose fields fill what the checks read of a struct stat:
// glibc 2.33 made fstat, stat and fstatat symbols of their own, which would tie the module to
// that glibc and newer.
int status_at(int dirfd, const char* path, int flags, struct stat& status) noexcept {
#if defined(__linux__)
    struct statx found {};
    if (::statx(dirfd, path, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME,
                &found) != 0) {
        return -1;
    }
    status = {};
    status.st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
    status.st_ino = found.stx_ino;
    status.st_mode = found.stx_mode;
    status.st_size = static_cast<off_t>(found.stx_size);
    status.st_mtim.tv_sec = found.stx_mtime.tv_sec;
    status.st_mtim.tv_nsec = found.stx_mtime.tv_nsec;
    status.st_ctim.tv_sec = found.stx_ctime.tv_sec;
    status.st_ctim.tv_nsec = found.stx_ctime.tv_nsec;
    return 0;
#else
    return (flags & AT_EMPTY_PATH) != 0 ? ::fstat(dirfd, &status) : ::fstatat(dirfd, path, &status, flags);
#endif
}

// The status of the file of descriptor `fd`.
struct stat status_of(int fd) {
    struct stat status {};
    if (status_at(fd, "", AT_EMPTY_PATH, status) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw PyError();
    }
    return status;
}

ReadFile::Stamp stamp_of(const struct stat& status) noexcept {
    ReadFile::Stamp stamp;
    stamp.device = static_cast<unsigned long long>(status.st_dev);
    stamp.inode = static_cast<unsigned long long>(status.st_ino);
    stamp.size = static_cast<long long>(status.st_size);
    stamp.modified_s = static_cast<long long>(status.st_mtim.tv_sec);
    stamp.modified_ns = static_cast<long long>(status.st_mtim.tv_nsec);
    stamp.changed_s = static_cast<long long>(status.st_ctim.tv_sec);
    stamp.changed_ns = static_cast<long long>(status.st_ctim.tv_nsec);
    return stamp;
}

// Whether `status` is that of the file read.
bool is_file_read(const struct stat& status, const ReadFile& file) noexcept {
    const ReadFile::Stamp now = stamp_of(status);
    return now.device == file.stamp.device && now.inode == file.stamp.inode;
}

// Whether the file read is as it was when it was read: same size, same times of its last
// change of content and of status. Nothing that the edit itself does to it (its lock, its
// read) changes them.
bool unchanged(const ReadFile& file) {
    const ReadFile::Stamp now = stamp_of(status_of(descriptor_number(file.held.get())));
    const ReadFile::Stamp& then = file.stamp;
    return now.device == then.device && now.inode == then.inode && now.size == then.size &&
           now.modified_s == then.modified_s && now.modified_ns == then.modified_ns &&
           now.changed_s == then.changed_s && now.changed_ns == then.changed_ns;
}

// A descriptor of a folder, for the calls relative to it; closed when dropped.
class Folder {
public:
    Folder() noexcept = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Opens the folder `path` (bytes) only to name files in it; false, with errno, when it
    // cannot be.
    bool open(const char* path) noexcept {
#ifdef O_PATH
        constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        fd_ = ::open(path, flags);
        return fd_ >= 0;
    }

    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// A new file in a folder, removed again, by its name in that folder's descriptor, unless it
// has taken its target's place.
class TemporaryFile {
public:
    TemporaryFile(PyObject* os, int folder) noexcept : os_(os), folder_(folder) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        fd_.close();
        if (!name_.empty()) {
            ::unlinkat(folder_, name_.c_str(), 0);
        }
    }

    // Creates ".<target>.XXXXXXXX.tmp" (a new name), readable and writable by its owner
    // only, open for writing; false, with errno, when the folder refuses it.
    bool create(const std::string& target) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            std::string name = "." + target + "." + random_letters() + ".tmp";
            const int fd = ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                if (errno == EEXIST) {
                    continue;
                }
                return false;
            }
            name_ = std::move(name);
            Ref number = Ref::steal(PyLong_FromLong(fd));
            if (!number) {
                ::close(fd);
                throw PyError();
            }
            fd_ = Descriptor(os_, std::move(number));
            return true;
        }
        errno = EEXIST;
        return false;
    }

    Descriptor& fd() noexcept { return fd_; }
    const std::string& name() const noexcept { return name_; }
    // It is the file at its target's name now.
    void replaced() noexcept { name_.clear(); }

private:
    static constexpr int kAttempts = 100;

    // Eight letters, digits or underscores, as tempfile names its files.
    static std::string random_letters() {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
        std::random_device device;
        std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kLetters) - 2);
        std::string letters(8, ' ');
        for (char& c : letters) {
            c = kLetters[pick(device)];
        }
        return letters;
    }

    PyObject* os_;
    int folder_;
    Descriptor fd_;
    std::string name_;
};

// The text `value` as bytes of the file system's encoding.
Ref fs_bytes(PyObject* value) {
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(value, &converted) == 0) {
        throw PyError();
    }
    return Ref::steal(converted);
}

enum class Replacement { replaced, in_place, changed };

// The replacement itself: when the file read is unchanged, and both its name in the folder
// and `path` (bytes) still name it, `temporary` takes its place under `name`. No Python code
// runs between the checks and the renaming.
Replacement commit(const ReadFile& file, const Folder& folder, TemporaryFile& temporary, const char* name,
                   PyObject* path, PyObject* real_path) {
    if (!unchanged(file)) {
        return Replacement::changed;
    }
    struct stat at_name {};
    if (status_at(folder.fd(), name, AT_SYMLINK_NOFOLLOW, at_name) != 0) {
        if (errno == ENOENT) {
            return Replacement::changed;
        }
        raise_errno(real_path);
    }
    struct stat at_path {};
    if (status_at(AT_FDCWD, PyBytes_AS_STRING(path), 0, at_path) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Replacement::changed;
        }
        raise_errno(path);
    }
    if (!is_file_read(at_name, file) || !is_file_read(at_path, file)) {
        return Replacement::changed;
    }
    if (::renameat(folder.fd(), temporary.name().c_str(), folder.fd(), name) != 0) {
        Ref source = steal_or_throw(PyUnicode_DecodeFSDefault(temporary.name().c_str()));
        Ref target = steal_or_throw(PyUnicode_DecodeFSDefault(name));
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, source.get(), target.get());
        throw PyError();
    }
    temporary.replaced();
    return Replacement::replaced;
}

// Replaces the file read as `file` by a temporary file that holds `chunks`; `status` is the
// os.stat_result of that file, open for writing at `file_path`. A symbolic link stays a
// link: its target is the file that is replaced.
Replacement replace_through_temporary(const State& state, PyObject* file_path, const ReadFile& file, PyObject* chunks,
                                      PyObject* status) {
    PyObject* os = state.os.get();
    Ref links = attr(status, "st_nlink");
    if (as_long(links.get()) != 1) {
        return Replacement::in_place;  // writing in place keeps every name of the file
    }
    Ref os_path = attr(os, "path");
    Ref resolved = call_method(os_path, "realpath", file_path);
    Ref real_path = call_method(os, "fsdecode", resolved);
    Ref folder_path = call_method(os_path, "dirname", real_path);
    Ref base_name = call_method(os_path, "basename", real_path);
    Ref folder_bytes = fs_bytes(folder_path.get());
    Ref name_bytes = fs_bytes(base_name.get());
    Ref path_bytes = fs_bytes(file_path);
    Ref st_mode = attr(status, "st_mode");
    Ref permission_mask = steal_or_throw(PyLong_FromLong(07777));
    Ref mode = steal_or_throw(PyNumber_And(st_mode.get(), permission_mask.get()));
    const auto refused = [] { return errno == EACCES || errno == EPERM || errno == EROFS; };
    Folder folder;
    if (!folder.open(PyBytes_AS_STRING(folder_bytes.get()))) {
        if (refused()) {
            return Replacement::in_place;
        }
        raise_errno(folder_path.get());
    }
    TemporaryFile temporary(os, folder.fd());
    if (!temporary.create(PyBytes_AS_STRING(name_bytes.get()))) {
        if (refused()) {
            return Replacement::in_place;
        }
        raise_errno(folder_path.get());
    }
    try {
        take_owner(os, temporary.fd().get(), status);
    } catch (const PyError&) {
        if (clear_refusal()) {
            return Replacement::in_place;
        }
        throw;
    }
    call_method(os, "fchmod", temporary.fd().get(), mode);
    write_text(state, std::move(temporary.fd()), chunks);
    return commit(file, folder, temporary, PyBytes_AS_STRING(name_bytes.get()), path_bytes.get(), real_path.get());
}

// Writes `chunks` into the file of `fd`, the file read opened for writing, in place of its
// content; the file is emptied only once the whole new text has been encoded, and only when
// it is still unchanged since it was read (false otherwise).
bool write_in_place(const State& state, Descriptor fd, const ReadFile& file, PyObject* chunks) {
    check_encodable(chunks);
    if (!unchanged(file)) {
        return false;
    }
    Ref zero = steal_or_throw(PyLong_FromLong(0));
    call_method(state.os, "ftruncate", fd.get(), zero);
    write_text(state, std::move(fd), chunks);
    return true;
}

}  // namespace

bool open_for_edit(const State& state, PyObject* file_path, bool lock, ReadFile& file) {
    PyObject* os = state.os.get();
    file.held = open_regular(state, file_path, "O_RDONLY");
    if (!lock) {
        return true;
    }
    Ref fcntl = Ref::steal(PyImport_ImportModule("fcntl"));
    if (!fcntl) {
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
            throw PyError();
        }
        PyErr_Clear();  // no advisory locks on this platform
        return true;
    }
    Ref exclusive = attr(fcntl, "LOCK_EX");
    try {
        call_method(fcntl, "flock", file.held.get(), exclusive);
    } catch (const PyError&) {
        // No advisory locks on this file system, or none for a descriptor open for reading
        // (EBADF, where flock is made of the locks of a network file system).
        if (!has_errno({ENOLCK, EOPNOTSUPP, EBADF})) {
            throw;
        }
        PyErr_Clear();
        return true;
    }
    // The file is replaced by rename: the one locked must still be the one at the path.
    Ref os_path = attr(os, "path");
    Ref held = call_method(os, "fstat", file.held.get());
    Ref current = call_method(os, "stat", file_path);
    Ref same = call_method(os_path, "samestat", held, current);
    return capi::truth(same.get());
}

Ref read_lines(const State& state, ReadFile& file) {
    PyObject* os = state.os.get();
    file.stamp = stamp_of(status_of(descriptor_number(file.held.get())));
    Descriptor fd(os, call_method(os, "dup", file.held.get()));
    Ref open = builtin(state, "open");
    Ref read_mode = capi::text("r");
    Ref text_file = call(open, fd.get(), read_mode);
    fd.hand_over();  // closed with the file from now on
    Ref read;
    Ref lines;
    capi::cleaning_up_on_error(
        [&] {
            read = call_method(text_file, "readlines");
            lines = steal_or_throw(PySequence_Tuple(read.get()));
        },
        [&] { call_method(text_file, "close"); });
    call_method(text_file, "close");
    return lines;
}

bool write_chunks(const State& state, PyObject* file_path, const ReadFile& file, PyObject* chunks) {
    Descriptor out = open_regular(state, file_path, "O_WRONLY");
    if (!is_file_read(status_of(descriptor_number(out.get())), file) || !unchanged(file)) {
        return false;
    }
    Ref status = call_method(state.os, "fstat", out.get());
    switch (replace_through_temporary(state, file_path, file, chunks, status.get())) {
        case Replacement::replaced:
            return true;
        case Replacement::changed:
            return false;
        case Replacement::in_place:
            break;
    }
    return write_in_place(state, std::move(out), file, chunks);
}

}  // namespace add_strategy
