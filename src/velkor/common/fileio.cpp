#include "velkor/common/fileio.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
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

namespace {

// The temporary files a signal must remove. Each path is stored before the file takes it, so
// that the handler only unlinks and re-raises, which is all a handler may safely do.
struct TempSlot {
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    char path[PATH_MAX]{};
};
static_assert(std::atomic<bool>::is_always_lock_free);
// More files open at once than slots: the others are still written, only not cleaned up.
constexpr int kTempSlots = 32;
// Zeroed by the loader: an initialiser run at start would touch each slot's page, 128 KB of
// memory in every process.
constinit TempSlot temp_slots[kTempSlots];
constexpr int kCleanedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void remove_temporaries(int sig) {
    for (TempSlot& slot : temp_slots)
        if (slot.armed.load(std::memory_order_acquire)) ::unlink(slot.path);
    // Pending until the handler returns, then the default action: the parent sees the signal.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_signal_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int sig : kCleanedSignals) {
            struct sigaction current {};
            if (::sigaction(sig, nullptr, &current) != 0) continue;
            // Ignored from the start (nohup) or handled by the program itself: left so.
            if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
            struct sigaction cleanup {};
            cleanup.sa_handler = remove_temporaries;
            sigemptyset(&cleanup.sa_mask);
            for (const int other : kCleanedSignals) sigaddset(&cleanup.sa_mask, other);
            ::sigaction(sig, &cleanup, nullptr);
        }
    });
}

int take_slot() {
    for (int i = 0; i < kTempSlots; ++i) {
        bool free = false;
        if (temp_slots[i].taken.compare_exchange_strong(free, true)) return i;
    }
    return -1;
}

void arm(int slot, const std::string& path) {
    if (slot < 0 || path.size() >= PATH_MAX) return;
    std::memcpy(temp_slots[slot].path, path.c_str(), path.size() + 1);
    temp_slots[slot].armed.store(true, std::memory_order_release);
}

void disarm(int slot) {
    if (slot >= 0) temp_slots[slot].armed.store(false, std::memory_order_release);
}

void release(int slot) {
    if (slot < 0) return;
    disarm(slot);
    temp_slots[slot].taken.store(false, std::memory_order_release);
}

// A name beside the target no file has yet, most likely: the caller creates it exclusively.
std::string fresh_name(const fs::path& dir, const fs::path& target) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random(std::random_device{}());
    std::string suffix(6, 'X');
    for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
    return (dir / ("." + target.filename().string() + "." + suffix)).string();
}

// Creating a file under a fresh name gives up after this many names taken already.
constexpr int kNameAttempts = 100;

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), target_(writable_target(path_, "file")) {
    install_signal_cleanup();
    const fs::path target = target_;
    dir_ = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    guard_ = take_slot();
    // Created private, as the named file is; commit gives both the same mode.
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    // A file system (or a kernel) without unnamed files refuses in one of these ways.
    int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            tmp_ = fresh_name(dir_, target);
            arm(guard_, tmp_);
            fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ >= 0) return;
            err = errno;
            disarm(guard_);
            tmp_.clear();
            if (err != EEXIST) break;
        }
    }
    release(guard_);
    error("cannot write file {}: {}", path_, std::strerror(err));
}

AtomicFile::~AtomicFile() {
    drop_temporary();
    release(guard_);
}

void AtomicFile::drop_temporary() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    disarm(guard_);
    tmp_.clear();
}

void AtomicFile::fail(int err) {
    drop_temporary();
    error("cannot write file {}: {}", path_, std::strerror(err));
}

// An unnamed file gets a name of its own first: a link cannot replace the target, a rename can.
void AtomicFile::link_and_rename() {
    if (tmp_.empty()) {
        const std::string self = fmt::format("/proc/self/fd/{}", fd_);
        for (int attempt = 0;; ++attempt) {
            tmp_ = fresh_name(dir_, target_);
            arm(guard_, tmp_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            const int err = errno;
            // Without /proc, a process with the right to may link the descriptor itself.
            if (err == ENOENT && ::linkat(fd_, "", AT_FDCWD, tmp_.c_str(), AT_EMPTY_PATH) == 0) break;
            disarm(guard_);
            tmp_.clear();
            if (err != EEXIST || attempt + 1 == kNameAttempts) fail(err);
        }
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || std::rename(tmp_.c_str(), target_.c_str()) != 0) fail(errno);
    disarm(guard_);
    tmp_.clear();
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
    // The temporary file is private; an output file gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    // Room set aside past the end would stay taken on the disk.
    if (reserved_ > written_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail(errno);
    link_and_rename();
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
