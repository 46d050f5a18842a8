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

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const noexcept { return fd_; }
  // Closing can report a deferred write failure, so it is checked.
  bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

private:
  int fd_;
};

int open_retrying(const char *path, int flags, mode_t mode = 0) {
  int fd;
  do
    fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

} // namespace

bool write_whole_file(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto name = system_path(path);
  if (!name) return false;
  Descriptor file(open_retrying(name->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (file.get() < 0) {
    raise_os_error(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!file.close()) {
    raise_os_error(errno);
    return false;
  }
  return true;
}

std::optional<std::string> read_whole_file(std::string_view path) {
  auto name = system_path(path);
  if (!name) return std::nullopt;
  Descriptor file(open_retrying(name->c_str(), O_RDONLY));
  if (file.get() < 0) {
    raise_os_error(errno);
    return std::nullopt;
  }
  std::string contents;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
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
    const ssize_t n = ::read(file.get(), target, want);
    const int error = errno;
    if (room > 0) contents.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (error == EINTR) continue;
      raise_os_error(error);
      return std::nullopt;
    }
    if (n == 0) return contents;
    if (room == 0) contents.append(chunk, static_cast<std::size_t>(n));
  }
}

} // namespace brelm::py
