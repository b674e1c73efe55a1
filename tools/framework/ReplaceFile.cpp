#include "ReplaceFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

// The process's file mode creation mask, read without changing it (other
// threads may be creating files meanwhile); older kernels only offer the
// set-and-restore form.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "Umask:") == 0) {
      return static_cast<mode_t>(strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool Fail(ReplaceFailure* failure, ReplaceFailure::Stage stage, int error) {
  if (failure) {
    failure->stage = stage;
    failure->error = error;
  }
  return false;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& content, mode_t create_mode,
                  ReplaceFailure* failure) {
  std::string name = path + ".new.XXXXXX";
  int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return Fail(failure, ReplaceFailure::open, errno);

  int error = 0;
  struct stat old;
  if (stat(path.c_str(), &old) == 0) {
    // Only a privileged writer can give the file to another owner. The mode
    // comes after the owner, which would clear set-id bits.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) error = errno;
    if (!error && fchmod(fd, old.st_mode & 07777) != 0) error = errno;
  } else if (fchmod(fd, create_mode & 0777 & ~CurrentUmask()) != 0) {
    error = errno;
  }

  const char* data = content.data();
  size_t left = content.size();
  while (!error && left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    if (n == 0) {
      error = ENOSPC;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (!error && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && !error) error = errno;
  if (error) {
    unlink(name.c_str());
    return Fail(failure, ReplaceFailure::write, error);
  }

  if (::rename(name.c_str(), path.c_str()) != 0) {
    error = errno;
    unlink(name.c_str());
    return Fail(failure, ReplaceFailure::rename, error);
  }

  // Make the rename itself durable.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}
