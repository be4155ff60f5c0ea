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

void write_file_atomic(const std::string& path, std::string_view bytes) {
    const fs::path target = path;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) error("cannot write file {}: {}", path, std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            error("cannot write file {}: {}", path, std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp makes the file private; an output file gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    if (::close(fd) != 0 || std::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        error("cannot write file {}: {}", path, std::strerror(err));
    }
}

}  // namespace velkor
