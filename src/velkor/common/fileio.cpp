#include "velkor/common/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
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

std::string not_regular(const std::string& who, mode_t mode) {
    const char* kind = S_ISDIR(mode)    ? "a directory"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of another kind";
    return fmt::format("{} is {}, not a regular file", who, kind);
}

std::string too_large(const InputBound& bound) {
    return fmt::format("it holds more than {} bytes{}", bound.max_bytes,
                       bound.bound.empty() ? "" : fmt::format(" ({})", bound.bound));
}

std::optional<std::string> status_fault(const struct stat& st, const InputBound& bound) {
    if (!S_ISREG(st.st_mode)) return not_regular("it", st.st_mode);
    if (static_cast<uint64_t>(st.st_size) > bound.max_bytes) return too_large(bound);
    return std::nullopt;
}

[[noreturn]] void cannot_read(const std::string& path, const InputBound& bound, const std::string& why) {
    error("cannot read {} {}: {}", bound.what, path, why);
}

}  // namespace

FileReader::FileReader(const std::string& path, const InputBound& bound) : path_(path), bound_(bound) {
    // Opened without waiting: a FIFO would block here for a writer before its kind is seen.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) cannot_read(path, bound, std::strerror(errno));
    struct stat st {};
    const std::optional<std::string> fault =
        ::fstat(fd_, &st) == 0 ? status_fault(st, bound) : std::optional<std::string>(std::strerror(errno));
    if (fault) {
        ::close(fd_);
        cannot_read(path, bound, *fault);
    }
    stated_ = static_cast<uint64_t>(st.st_size);
}

FileReader::~FileReader() { ::close(fd_); }

size_t FileReader::read(char* data, size_t size) {
    const ssize_t n = read_fully(fd_, data, size);
    if (n < 0) cannot_read(path_, bound_, std::strerror(errno));
    // A file that grew since it was opened, or one that states no size (under /proc), is read
    // on to its end, within the bound.
    if (done_ + static_cast<uint64_t>(n) > bound_.max_bytes) cannot_read(path_, bound_, too_large(bound_));
    done_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
}

std::string read_file_bytes(const std::string& path, const InputBound& bound) {
    FileReader file(path, bound);
    // One read of the size the file states, then on to its end.
    std::string bytes(static_cast<size_t>(file.stated_size()), '\0');
    bytes.resize(file.read(bytes.data(), bytes.size()));
    char more[1 << 16];
    while (const size_t n = file.read(more, sizeof more)) bytes.append(more, n);
    return bytes;
}

std::optional<std::string> input_file_fault(const std::string& path, const InputBound& bound) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
    return status_fault(st, bound);
}

std::string writable_target(const std::string& path, std::string_view what) {
    fs::path target = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT) return target.string();  // made by the write
            error("cannot write {} {}: {}", what, path, std::strerror(errno));
        }
        if (S_ISREG(st.st_mode)) return target.string();
        if (!S_ISLNK(st.st_mode))
            error("cannot write {} {}: {}", what, path,
                  not_regular(hops == 0 ? std::string("it") : target.string(), st.st_mode));
        if (hops == 40) error("cannot write {} {}: too many levels of symbolic links", what, path);
        const fs::path link = fs::read_symlink(target);
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
}

FileIdentity::FileIdentity(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        fault_ = errno;
        return;
    }
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
}

bool FileIdentity::same_as(const std::string& other) const {
    // Two files that exist are one only as one inode, however their paths are spelt; resolving
    // both spellings (a system call per part of each) is left for two paths not made yet. A file
    // that exists is never one a path names that ends at no file: writing that path makes a file
    // of its own.
    struct stat st {};
    const int other_fault = ::stat(other.c_str(), &st) == 0 ? 0 : errno;
    if (!fault_ && !other_fault)
        return device_ == static_cast<uint64_t>(st.st_dev) && inode_ == static_cast<uint64_t>(st.st_ino);
    if ((!fault_ && other_fault == ENOENT) || (fault_ == ENOENT && !other_fault)) return false;
    std::error_code ec;
    const fs::path ca = fs::weakly_canonical(path_, ec);
    if (ec) return false;
    const fs::path cb = fs::weakly_canonical(other, ec);
    return !ec && ca == cb;
}

bool same_file(const std::string& a, const std::string& b) { return FileIdentity(a).same_as(b); }

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), target_(writable_target(path_, "file")) {
    const fs::path target = target_;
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

void AtomicFile::reserve(uint64_t bytes) {
    if (fd_ < 0) bug("{} is reserved after it was committed", path_);
    // Small files gain nothing. A file system that cannot set room aside (or refuses) simply
    // finds it as the bytes come: the call is only a hint.
    constexpr uint64_t kReserveFrom = uint64_t{64} << 10;
    if (bytes < kReserveFrom || bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return;
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) reserved_ = std::max(reserved_, bytes);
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
    written_ += done;
}

void AtomicFile::commit() {
    if (fd_ < 0) bug("{} is committed twice", path_);
    // mkstemp makes the file private; an output file gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    // Room set aside past the end would stay taken on the disk.
    if (reserved_ > written_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail(errno);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || std::rename(tmp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp_.c_str());
        error("cannot write file {}: {}", path_, std::strerror(err));
    }
    RunOutputs::record(target_);
}

void write_file_atomic(const std::string& path, std::string_view bytes) {
    AtomicFile file(path);
    file.reserve(bytes.size());
    file.write(bytes);
    file.commit();
}

namespace {
std::mutex outputs_lock;
RunOutputs* open_outputs = nullptr;
}  // namespace

RunOutputs::RunOutputs() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    outer_ = open_outputs;
    open_outputs = this;
}

RunOutputs::~RunOutputs() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    open_outputs = outer_;
    if (keep_) {
        if (outer_) outer_->written_.insert(outer_->written_.end(), written_.begin(), written_.end());
        return;
    }
    for (const std::string& path : written_) ::unlink(path.c_str());
}

void RunOutputs::keep() { keep_ = true; }

void RunOutputs::record(const std::string& path) {
    std::lock_guard<std::mutex> hold(outputs_lock);
    if (open_outputs) open_outputs->written_.push_back(path);
}

}  // namespace velkor
