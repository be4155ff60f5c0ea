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
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// An open() that, short of descriptors, has the files a run made ready give up theirs (they
// take names instead) and tries once more.
template <class Open>
int open_with_room(const Open& open) {
    const int fd = open();
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    const int err = errno;
    if (!RunOutputs::release_descriptors()) {
        errno = err;
        return fd;
    }
    return open();
}

}  // namespace

FileReader::FileReader(const std::string& path, const InputBound& bound) : path_(path), bound_(bound) {
    // Opened without waiting: a FIFO would block here for a writer before its kind is seen.
    fd_ = open_with_room([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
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
    // One read of the size the file states and a byte more, which finds its end without a copy.
    // A file that states no size (under /proc) or grew since is read on, into the string's own
    // room: a buffer beside it would take a stack as small as 64 KiB whole.
    std::string bytes(static_cast<size_t>(file.stated_size()) + 1, '\0');
    size_t have = file.read(bytes.data(), bytes.size());
    while (have == bytes.size()) {
        // Never more than a byte past the bound, which the read then refuses.
        const uint64_t left = bound.max_bytes - std::min<uint64_t>(bound.max_bytes, have);
        bytes.resize(have + static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(have, size_t{1} << 16), left) + 1));
        have += file.read(bytes.data() + have, bytes.size() - have);
    }
    bytes.resize(have);
    return bytes;
}

std::optional<std::string> input_file_fault(const std::string& path, const InputBound& bound) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
    return status_fault(st, bound);
}

namespace {

// Whether `path` is an entry of a descriptor folder of /proc (/proc/self/fd/1, and /dev/fd/1 or
// /dev/stdout on their way there): what it links to is whatever the descriptor is open on.
bool names_descriptor(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    struct statfs fs_info {};
    if (::statfs(folder.c_str(), &fs_info) != 0 || fs_info.f_type != PROC_SUPER_MAGIC) return false;
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    return !ec && real.filename() == "fd";
}

}  // namespace

std::optional<std::string> output_folder_fault(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return errno == ENOENT ? std::string("does not exist") : std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return fmt::format("takes no new files: {}", std::strerror(errno));
    return std::nullopt;
}

std::string writable_target(const std::string& path, std::string_view what) {
    fs::path target = path;
    for (int hops = 0;; ++hops) {
        const std::string who = hops == 0 ? std::string("it") : target.string();
        if (names_descriptor(target))
            error("cannot write {} {}: {} is an open descriptor, not a regular file", what, path, who);
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) error("cannot write {} {}: {}", what, path, std::strerror(errno));
            break;  // made by the write
        }
        if (S_ISREG(st.st_mode)) break;
        if (!S_ISLNK(st.st_mode)) error("cannot write {} {}: {}", what, path, not_regular(who, st.st_mode));
        if (hops == 40) error("cannot write {} {}: too many levels of symbolic links", what, path);
        const fs::path link = fs::read_symlink(target);
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    // The file is made, or replaced, by a new entry in its folder.
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    if (const auto fault = output_folder_fault(folder)) error("cannot write {} {}: its folder {} {}", what, path, folder, *fault);
    return target.string();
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

namespace detail {

// The named temporary files a signal must remove. Each path is stored before the file takes it,
// so that the handler only unlinks and re-raises, which is all a handler may safely do. Slots
// come in blocks that are never freed: a handler may walk them at any moment.
struct TempSlot {
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    char path[PATH_MAX]{};
};
struct SlotBlock {
    static constexpr int kSlots = 64;
    TempSlot slots[kSlots];
    std::atomic<SlotBlock*> next{nullptr};
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<SlotBlock*>::is_always_lock_free);
// Zeroed by the loader: an initialiser run at start would touch each slot's page, 256 KB of
// memory in every process.
constinit SlotBlock first_slots;

}  // namespace detail

namespace {

using detail::SlotBlock;
using detail::TempSlot;
using detail::first_slots;

TempSlot* take_slot() {
    for (SlotBlock* block = &first_slots;;) {
        for (TempSlot& slot : block->slots) {
            bool free = false;
            if (slot.taken.compare_exchange_strong(free, true)) return &slot;
        }
        SlotBlock* next = block->next.load(std::memory_order_acquire);
        if (!next) {
            auto fresh = std::make_unique<SlotBlock>();
            if (block->next.compare_exchange_strong(next, fresh.get(), std::memory_order_acq_rel)) next = fresh.release();
        }
        block = next;
    }
}

// -1 while a run's files are put in place, the number of a signal that came meanwhile, else 0.
std::atomic<int> commit_state{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A fault comes back as soon as its handler returns: it cannot wait for the end of a commit.
bool is_fault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGSYS ||
           sig == SIGABRT;
}

void on_terminating_signal(int sig) {
    // A signal during the commit ends the process once every file is in place.
    int committing = -1;
    if (!is_fault(sig) && (commit_state.compare_exchange_strong(committing, sig) || committing > 0)) return;
    for (SlotBlock* block = &first_slots; block; block = block->next.load(std::memory_order_acquire))
        for (TempSlot& slot : block->slots)
            if (slot.armed.load(std::memory_order_acquire)) ::unlink(slot.path);
    // Pending until the handler returns, then the default action: the parent sees the signal.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// The signals whose default action ends the process, SIGXFSZ apart.
std::vector<int> terminating_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE,
                                SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGXCPU, SIGVTALRM,
                                SIGPROF, SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

// Sets `action` for `sig` where the process left it at its default; a signal ignored from the
// start (nohup) or handled by the program itself stays so.
void replace_default(int sig, const struct sigaction& action) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
    ::sigaction(sig, &action, nullptr);
}

uint64_t name_seed() {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
        seed = static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(::time(nullptr));
    return seed;
}

// A name beside the target no file has yet, most likely (the caller creates it exclusively):
// `.`, the target's name, `.` and six letters or digits, the target's name cut short where the
// whole would pass the longest name the file system takes, or the longest path.
std::string fresh_name(const std::string& dir, const std::string& target) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr size_t kAdded = 8;  // the leading dot, the dot and the six letters
    thread_local std::mt19937_64 random(name_seed());
    const std::string name = fs::path(target).filename().string();
    const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    const size_t name_room = static_cast<size_t>(longest > 0 ? longest : NAME_MAX);
    const size_t path_room = PATH_MAX - 1 - std::min<size_t>(PATH_MAX - 1, dir.size() + 1);
    const size_t room = std::min(name_room, path_room);
    size_t keep = std::min(name.size(), room > kAdded ? room - kAdded : 0);
    // Cut between characters, not inside one.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::string suffix(6, 'X');
    for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
    return (fs::path(dir) / ("." + name.substr(0, keep) + "." + suffix)).string();
}

// Creating a file under a fresh name gives up after this many names taken already.
constexpr int kNameAttempts = 100;

// How many files made ready keep their descriptor, and so no name, until the commit; the others
// take names at once. At most 16, and a quarter of the descriptors the process may open beyond
// the standard three, so that what the libraries open (fonts, the time zone) still finds room.
size_t held_descriptors_allowed() {
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<size_t>(std::min<rlim_t>(16, limit.rlim_cur > 3 ? (limit.rlim_cur - 3) / 4 : 0));
}

std::mutex outputs_lock;
RunOutputs* open_outputs = nullptr;

}  // namespace

void handle_terminating_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction cleanup {};
        cleanup.sa_handler = on_terminating_signal;
        sigfillset(&cleanup.sa_mask);
        for (const int sig : terminating_signals()) replace_default(sig, cleanup);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        replace_default(SIGXFSZ, ignore);
    });
}

namespace detail {

class NameGuard {
public:
    NameGuard() : slot_(take_slot()) {}
    ~NameGuard() {
        disarm();
        slot_->taken.store(false, std::memory_order_release);
    }
    NameGuard(const NameGuard&) = delete;
    NameGuard& operator=(const NameGuard&) = delete;
    void arm(const std::string& path) {
        // A longer path cannot be created anyway.
        if (path.size() >= PATH_MAX) return;
        std::memcpy(slot_->path, path.c_str(), path.size() + 1);
        slot_->armed.store(true, std::memory_order_release);
    }
    void disarm() { slot_->armed.store(false, std::memory_order_release); }

private:
    TempSlot* slot_;
};

struct Temporary {
    Temporary(std::string path, std::string_view what);
    ~Temporary();
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    [[noreturn]] void fail(int err) const { error("cannot write {} {}: {}", what, path, std::strerror(err)); }
    // 0 once the unnamed file is linked under `to`, else the errno.
    int link_to(const std::string& to) const;
    // Links an unnamed file under a fresh name; take_name() then closes its descriptor too.
    void link_under_fresh_name();
    void take_name();
    void close_descriptor();
    // Gives the file its mode, the room reserved past its end back and, when it has a name, closes it.
    void finish(uint64_t reserved, uint64_t written);
    void put_in_place();

    std::string path;    // as the run names it
    std::string what;    // the key, or what the run makes there
    std::string target;  // the file it replaces: `path`, or the end of its links
    std::string dir;
    std::string name;    // the temporary file's own path, once it has one
    int fd = -1;
    NameGuard guard;
};

Temporary::Temporary(std::string path_, std::string_view what_)
    : path(std::move(path_)), what(what_), target(writable_target(path, what)) {
    const fs::path target_path = target;
    dir = target_path.has_parent_path() ? target_path.parent_path().string() : std::string(".");
    // Created private, as the named file is; the commit gives both the same mode.
    fd = open_with_room([&] { return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
    if (fd >= 0) return;
    // A file system (or a kernel) without unnamed files refuses in one of these ways.
    int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            name = fresh_name(dir, target);
            guard.arm(name);
            fd = open_with_room([&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
            if (fd >= 0) return;
            err = errno;
            guard.disarm();
            name.clear();
            if (err != EEXIST) break;
        }
    }
    fail(err);
}

Temporary::~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!name.empty()) ::unlink(name.c_str());
}

int Temporary::link_to(const std::string& to) const {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int err = errno;
    // Without /proc, a process with the right to may link the descriptor itself.
    if (err == ENOENT && ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return err;
}

void Temporary::link_under_fresh_name() {
    for (int attempt = 0;; ++attempt) {
        name = fresh_name(dir, target);
        guard.arm(name);
        const int err = link_to(name);
        if (err == 0) return;
        guard.disarm();
        name.clear();
        if (err != EEXIST || attempt + 1 == kNameAttempts) fail(err);
    }
}

void Temporary::take_name() {
    link_under_fresh_name();
    close_descriptor();
}

void Temporary::close_descriptor() {
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(errno);
}

void Temporary::finish(uint64_t reserved, uint64_t written) {
    // The temporary file is private; an output file gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    // Room set aside past the end would stay taken on the disk.
    if (reserved > written && ::ftruncate(fd, static_cast<off_t>(written)) != 0) fail(errno);
    if (!name.empty()) close_descriptor();
}

void Temporary::put_in_place() {
    if (name.empty()) {
        // No file there yet: the unnamed file takes the target's name itself, and no other name
        // ever shows. A file there is replaced by a rename, which a link cannot do: the link
        // under a name of its own comes right before it, the two as close as they can be.
        const int err = link_to(target);
        if (err == 0) return close_descriptor();
        if (err != EEXIST) fail(err);
        link_under_fresh_name();
    }
    if (std::rename(name.c_str(), target.c_str()) != 0) fail(errno);
    guard.disarm();
    name.clear();
    if (fd >= 0) close_descriptor();
}

}  // namespace detail

AtomicFile::AtomicFile(std::string path, std::string_view what)
    : path_(path), file_(std::make_unique<detail::Temporary>(std::move(path), what)) {}

AtomicFile::~AtomicFile() = default;

void AtomicFile::reserve(uint64_t bytes) {
    if (!file_) bug("{} is reserved after it was committed", path_);
    // Small files gain nothing. A file system that cannot set room aside (or refuses) simply
    // finds it as the bytes come: the call is only a hint.
    constexpr uint64_t kReserveFrom = uint64_t{64} << 10;
    if (bytes < kReserveFrom || bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return;
    if (::fallocate(file_->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0)
        reserved_ = std::max(reserved_, bytes);
}

void AtomicFile::write(std::string_view bytes) {
    if (!file_) bug("{} is written after it was committed", path_);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file_->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            file_->fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    written_ += done;
}

void AtomicFile::commit() {
    if (!file_) bug("{} is committed twice", path_);
    file_->finish(reserved_, written_);
    if (RunOutputs::take(file_)) return;
    file_->put_in_place();
    file_.reset();
}

void write_file_atomic(const std::string& path, std::string_view bytes, std::string_view what) {
    AtomicFile file(path, what);
    file.reserve(bytes.size());
    file.write(bytes);
    file.commit();
}

RunOutputs::RunOutputs() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    outer_ = open_outputs;
    open_outputs = this;
}

// The files made ready and not put in place go with their temporary names; nothing else is
// touched.
RunOutputs::~RunOutputs() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    open_outputs = outer_;
}

bool RunOutputs::take(std::unique_ptr<detail::Temporary>& file) {
    std::lock_guard<std::mutex> hold(outputs_lock);
    if (!open_outputs) return false;
    if (file->fd >= 0) {
        size_t held = 0;
        for (const RunOutputs* run = open_outputs; run; run = run->outer_)
            for (const auto& ready : run->ready_) held += ready->fd >= 0;
        if (held >= held_descriptors_allowed()) file->take_name();
    }
    open_outputs->ready_.push_back(std::move(file));
    return true;
}

bool RunOutputs::release_descriptors() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    bool released = false;
    for (RunOutputs* run = open_outputs; run; run = run->outer_)
        for (const auto& ready : run->ready_) {
            if (ready->fd < 0) continue;
            try {
                ready->take_name();
                released = true;
            } catch (const Error&) {
                // It keeps its descriptor; the open that wanted one reports why it had none.
            }
        }
    return released;
}

void RunOutputs::commit() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    if (outer_) {
        for (auto& ready : ready_) outer_->ready_.push_back(std::move(ready));
        ready_.clear();
        return;
    }
    // A signal that comes meanwhile waits until the last file is in place, then ends the process.
    struct SignalsHeld {
        SignalsHeld() { commit_state.store(-1); }
        ~SignalsHeld() {
            if (const int sig = commit_state.exchange(0); sig > 0) ::raise(sig);
        }
    } held;
    for (auto& ready : ready_) {
        try {
            ready->put_in_place();
        } catch (const Error& e) {
            if (written_.empty()) throw;
            error("{}; put in place before it: {}", std::string_view(e.what()).substr(8), fmt::join(written_, ", "));
        }
        written_.push_back(ready->path);
        ready.reset();
    }
    ready_.clear();
}

}  // namespace velkor
