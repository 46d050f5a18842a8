#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelm::py {

namespace {

PyObject *exception_for(int error) {
  switch (error) {
  case ENOENT:
    return PyExc_FileNotFoundError;
  case EACCES:
  case EPERM:
    return PyExc_PermissionError;
  case EEXIST:
    return PyExc_FileExistsError;
  case ENOTDIR:
    return PyExc_NotADirectoryError;
  case EISDIR:
    return PyExc_IsADirectoryError;
  case EAGAIN:
    return PyExc_BlockingIOError;
  case EINTR:
    return PyExc_InterruptedError;
  case ETIMEDOUT:
    return PyExc_TimeoutError;
  case EPIPE:
    return PyExc_BrokenPipeError;
  case ECONNREFUSED:
    return PyExc_ConnectionRefusedError;
  case ECONNRESET:
    return PyExc_ConnectionResetError;
  case ECONNABORTED:
    return PyExc_ConnectionAbortedError;
  case ENOMEM:
    return PyExc_MemoryError;
  default:
    return PyExc_OSError;
  }
}

// One str argument, so `errno` and `filename` stay None.
void raise_os_error(int error) {
  PyErr_Format(exception_for(error), "%s (os error %d)", std::strerror(error), error);
}

// The text goes to the system as it is; only a NUL, which would silently cut
// the path short, is refused first.
std::optional<std::string> system_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_OSError, "file name contained an unexpected NUL byte");
    return std::nullopt;
  }
  return std::string(path);
}

// Runs a system call detached from the interpreter, so that other threads,
// a writer feeding the same FIFO among them, keep running while it blocks.
// Returns its result with errno as the call left it.
template <class Call> long detached(Call &&call) noexcept {
  long result;
  int error;
  Py_BEGIN_ALLOW_THREADS;
  result = call();
  error = errno;
  Py_END_ALLOW_THREADS;
  errno = error;
  return result;
}

// A blocking call that an arriving signal may interrupt: the interpreter's
// signal handlers run, attached, and the call is tried again unless one of
// them raised; then the result is empty with that exception set.
template <class Call> std::optional<long> blocking(Call &&call) {
  for (;;) {
    const long result = detached(call);
    if (result >= 0 || errno != EINTR) return result;
    if (PyErr_CheckSignals() < 0) return std::nullopt;
  }
}

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // Only failed calls leave a descriptor open here; their own error stands.
  ~Descriptor() {
    if (fd_ >= 0) detached([fd = fd_] { return static_cast<long>(::close(fd)); });
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const noexcept { return fd_; }
  // Closing can report a deferred write failure, so it is checked. An
  // interrupted close has released the descriptor all the same, so it is
  // never tried again; only the signal handlers run. False with the
  // exception set.
  bool close() {
    const int fd = std::exchange(fd_, -1);
    if (detached([fd] { return static_cast<long>(::close(fd)); }) == 0) return true;
    if (errno == EINTR) return PyErr_CheckSignals() == 0;
    raise_os_error(errno);
    return false;
  }

private:
  int fd_;
};

// The open descriptor, or empty with the exception set.
std::optional<Descriptor> open_file(const std::string &path, int flags, mode_t mode = 0) {
  auto fd =
      blocking([&] { return static_cast<long>(::open(path.c_str(), flags | O_CLOEXEC, mode)); });
  if (!fd) return std::nullopt;
  if (*fd < 0) {
    raise_os_error(errno);
    return std::nullopt;
  }
  return std::optional<Descriptor>(std::in_place, static_cast<int>(*fd));
}

} // namespace

bool write_whole_file(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto name = system_path(path);
  if (!name) return false;
  auto file = open_file(*name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = blocking([&] {
      return static_cast<long>(::write(file->get(), bytes.data() + done, bytes.size() - done));
    });
    if (!n) return false;
    if (*n < 0) {
      raise_os_error(errno);
      return false;
    }
    done += static_cast<std::size_t>(*n);
  }
  return file->close();
}

std::optional<std::string> read_whole_file(std::string_view path) {
  auto name = system_path(path);
  if (!name) return std::nullopt;
  auto file = open_file(*name, O_RDONLY);
  if (!file) return std::nullopt;
  std::string contents;
  struct stat info {};
  if (::fstat(file->get(), &info) == 0 && info.st_size > 0)
    contents.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    // Read straight into the pre-sized buffer while it has room.
    std::size_t room = contents.capacity() - contents.size();
    char *target = chunk;
    std::size_t want = sizeof chunk;
    const std::size_t before = contents.size();
    if (room > 0) {
      contents.resize(before + room);
      target = contents.data() + before;
      want = room;
    }
    const auto n = blocking([&] { return static_cast<long>(::read(file->get(), target, want)); });
    const int error = errno;
    if (room > 0) contents.resize(before + (n && *n > 0 ? static_cast<std::size_t>(*n) : 0));
    if (!n) return std::nullopt;
    if (*n < 0) {
      raise_os_error(error);
      return std::nullopt;
    }
    if (*n == 0) return contents;
    if (room == 0) contents.append(chunk, static_cast<std::size_t>(*n));
  }
}

} // namespace brelm::py
