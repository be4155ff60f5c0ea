#include "velkor/common/fileio.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor {
namespace fs = std::filesystem;

namespace {

// Reads until `size` bytes are in or the file ends; the count read, or -1 on an error.
ssize_t read_fully(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

std::string read_file_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error("cannot read file {}", path);
    // One read of the size the file states; a file that grew since, or one that states no
    // size (a pipe), is read on to its end.
    std::string bytes;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    if (ok && S_ISREG(st.st_mode)) {
        bytes.resize(static_cast<size_t>(st.st_size));
        const ssize_t n = read_fully(fd, bytes.data(), bytes.size());
        ok = n >= 0;
        bytes.resize(ok ? static_cast<size_t>(n) : 0);
    }
    char more[1 << 16];
    for (ssize_t n = 1; ok && n > 0;) {
        n = read_fully(fd, more, sizeof more);
        ok = n >= 0;
        if (n > 0) bytes.append(more, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) error("cannot read file {}", path);
    return bytes;
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    const fs::path ca = fs::weakly_canonical(a, ec);
    if (ec) return false;
    const fs::path cb = fs::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    const fs::path target = path_;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    tmp_ = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    fd_ = mkstemp(tmp_.data());
    if (fd_ < 0) error("cannot write file {}: {}", path_, std::strerror(errno));
}

AtomicFile::~AtomicFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(tmp_.c_str());
}

void AtomicFile::fail(int err) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
    error("cannot write file {}: {}", path_, std::strerror(err));
}

void AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) bug("{} is written after it was committed", path_);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<size_t>(n);
    }
}

void AtomicFile::commit() {
    if (fd_ < 0) bug("{} is committed twice", path_);
    // mkstemp makes the file private; an output file gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || std::rename(tmp_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp_.c_str());
        error("cannot write file {}: {}", path_, std::strerror(err));
    }
}

void write_file_atomic(const std::string& path, std::string_view bytes) {
    AtomicFile file(path);
    file.write(bytes);
    file.commit();
}

}  // namespace velkor
