#include "velkor/common/fileio.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/error.h"
#include "velkor/common/mount_table.h"
#include "velkor/common/name_fold_table.h"
#include "velkor/common/shown.h"
#include "velkor/common/utf8.h"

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

// The refusal of an input, which keeps its reason for a reader that names no path (the key file's).
class Unreadable : public Error {
public:
    Unreadable(const std::string& message, std::string why) : Error(message), why_(std::move(why)) {}
    const std::string& why() const { return why_; }

private:
    std::string why_;
};

// `of_size`: the file holds more than the bound.
[[noreturn]] void cannot_read(const std::string& path, const InputBound& bound, const std::string& why, bool of_size = false) {
    const bool hidden = bound.config && bound.config->hidden(bound.what);
    std::string place;
    if (of_size && bound.bound_is_key) place = given_at(bound.config, {bound.bound, bound.what});
    else if (bound.config) place = bound.config->given_at(bound.what);
    throw Unreadable(fmt::format("[ERROR] cannot read {} {}: {}{}", bound.what, shown_path(path, hidden), why, place), why);
}

// An open() that, short of descriptors, has the files a run made ready give up theirs (they
// take names instead: `make_room`, which says whether any did) and tries once more.
template <class Open>
int open_with_room(const Open& open, bool (*make_room)() = RunOutputs::release_descriptors) {
    const int fd = open();
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    const int err = errno;
    if (!make_room()) {
        errno = err;
        return fd;
    }
    return open();
}

}  // namespace

FileReader::FileReader(const std::string& path, const InputBound& bound) : path_(path), bound_(bound) {
    // Opened without waiting: a FIFO would block here for a writer before its kind is seen.
    fd_ = open_with_room([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd_ < 0) {
        // A socket cannot be opened (ENXIO): said by its kind, as any other that is no file.
        const int err = errno;
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) cannot_read(path, bound, not_regular("it", st.st_mode));
        cannot_read(path, bound, std::strerror(err));
    }
    struct stat st {};
    const bool stated = ::fstat(fd_, &st) == 0;
    const std::optional<std::string> fault = stated ? status_fault(st, bound) : std::optional<std::string>(std::strerror(errno));
    if (fault) {
        ::close(fd_);
        // status_fault refuses a regular file for its size alone.
        cannot_read(path, bound, *fault, stated && S_ISREG(st.st_mode));
    }
    stated_ = static_cast<uint64_t>(st.st_size);
}

FileReader::~FileReader() { ::close(fd_); }

size_t FileReader::read(char* data, size_t size) {
    const ssize_t n = read_fully(fd_, data, size);
    if (n < 0) cannot_read(path_, bound_, std::strerror(errno));
    // A file that grew since it was opened, or one that states no size (under /proc), is read
    // on to its end, within the bound.
    if (done_ + static_cast<uint64_t>(n) > bound_.max_bytes) cannot_read(path_, bound_, too_large(bound_), true);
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

SecretBytes::~SecretBytes() { explicit_bzero(bytes_.data(), bytes_.capacity()); }

std::optional<std::string> input_file_fault(const std::string& path, const InputBound& bound) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
    return status_fault(st, bound);
}

InputBound key_file_bound() { return {"MODEL_DECRYPT_KEY", uint64_t{64} << 10, "64 KiB; a PEM private key is far smaller"}; }

std::optional<std::string> read_key_file(const std::string& path, SecretBytes& pem) {
    const InputBound bound = key_file_bound();
    if (std::optional<std::string> fault = input_file_fault(path, bound)) return fault;
    // One read of the whole room ends within it or is refused, whatever size the file states
    // (none under /proc) or comes to hold. What the string held is wiped before it may move.
    std::string& bytes = pem.bytes();
    explicit_bzero(bytes.data(), bytes.capacity());
    bytes.clear();
    bytes.assign(static_cast<size_t>(bound.max_bytes) + 1, '\0');
    size_t have = 0;
    try {
        FileReader file(path, bound);
        have = file.read(bytes.data(), bytes.size());
    } catch (const Unreadable& refused) {
        // Its reason alone: the message that names the path is the caller's, which may not show it.
        explicit_bzero(bytes.data(), bytes.size());
        bytes.clear();
        return refused.why();
    }
    bytes.resize(have);
    if (have == 0) return "it cannot be read or is empty";
    return std::nullopt;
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

// The folder a file is made, or replaced, in: a new entry of it.
std::string folder_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path().string() : std::string(".");
}

// Whether the process may replace another user's file in a sticky folder (CAP_FOWNER: root's,
// unless it was dropped).
bool may_replace_others_files() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// The status of the entry `name` of the folder `at`, itself and not what a link there names; false
// where there is none (or it cannot be looked at, which the write then says).
bool entry_status(int at, const std::string& name, struct statx& entry) {
    return ::statx(at, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_UID, &entry) == 0;
}

// Why the rename that puts a new file over the entry of status `file` in the folder `at` (the
// descriptor of `folder`) will be refused, where that is known before the work: the commit comes
// after the run's last line, and its failure would follow a line that said the run succeeded.
// `who` names the file; `folder()` gives the folder's path, made only for a refusal.
template <class FolderPath>
std::optional<std::string> replacement_fault(int at, const struct statx& file, const FolderPath& folder, const std::string& who) {
    struct statx dir {};
    if (::statx(at, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &dir) != 0) return std::nullopt;
    const auto marked = [](const struct statx& st, uint64_t attribute) {
        return (st.stx_attributes_mask & st.stx_attributes & attribute) != 0;
    };
    if (marked(file, STATX_ATTR_MOUNT_ROOT)) return fmt::format("{} is a mount point: {}", who, std::strerror(EBUSY));
    if (marked(file, STATX_ATTR_IMMUTABLE)) return fmt::format("{} is immutable: {}", who, std::strerror(EPERM));
    if (marked(file, STATX_ATTR_APPEND)) return fmt::format("{} is append-only: {}", who, std::strerror(EPERM));
    if (marked(dir, STATX_ATTR_APPEND))
        return fmt::format("its folder {} is append-only: no file in it can be replaced: {}", shown_path(folder()), std::strerror(EPERM));
    const uid_t self = ::geteuid();
    if ((dir.stx_mode & S_ISVTX) && file.stx_uid != self && dir.stx_uid != self && !may_replace_others_files())
        return fmt::format("{} is another user's file in the sticky folder {}, which is not yours either: {}", who,
                           shown_path(folder()), std::strerror(EPERM));
    return std::nullopt;
}

}  // namespace

namespace {

// A folder opened to make files in, only searched and named through (so that a folder the process
// may not list serves too); -1 and errno where it cannot be.
int open_folder(const std::string& folder) {
    return open_with_room([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

// What a folder whose open failed with `err` is, said after its path, where that tells it: no folder.
const char* missing_folder(int err) { return err == ENOENT ? "does not exist" : err == ENOTDIR ? "is not a folder" : nullptr; }

// Why no file can be made in the folder open at `fd`, said after its path; nullopt when one can.
std::optional<std::string> takes_no_files(int fd) {
    if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return fmt::format("takes no new files: {}", std::strerror(errno));
    return std::nullopt;
}

// Where `path` leads, past every link, as writable_target says it: the last path, and who names
// the regular file there (empty where there is none yet).
struct Followed {
    fs::path target;
    std::string replaced;
};

Followed follow_links(const std::string& path, std::string_view what, bool hidden) {
    fs::path target = path;
    std::string replaced;
    const auto named = [&] { return shown_path(path, hidden); };  // made only for a refusal
    for (int hops = 0;; ++hops) {
        const std::string who = hops == 0 ? std::string("it") : shown_path(target.string());
        if (names_descriptor(target))
            error("cannot write {} {}: {} is an open descriptor, not a regular file", what, named(), who);
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) error("cannot write {} {}: {}", what, named(), std::strerror(errno));
            break;  // made by the write
        }
        if (S_ISREG(st.st_mode)) {
            replaced = who;
            break;
        }
        if (!S_ISLNK(st.st_mode)) error("cannot write {} {}: {}", what, named(), not_regular(who, st.st_mode));
        if (hops == 40) error("cannot write {} {}: too many levels of symbolic links", what, named());
        const fs::path link = fs::read_symlink(target);
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return {target, replaced};
}

}  // namespace

std::optional<std::string> output_folder_fault(const std::string& folder, std::string_view what, bool hidden) {
    const int fd = open_folder(folder);
    if (fd < 0) {
        const int err = errno;
        if (const char* missing = missing_folder(err)) return fmt::format("{} {} {}", what, shown_path(folder, hidden), missing);
        return fmt::format("cannot open {} {}: {}", what, shown_path(folder, hidden), std::strerror(err));
    }
    const auto fault = takes_no_files(fd);
    ::close(fd);
    if (fault) return fmt::format("{} {} {}", what, shown_path(folder, hidden), *fault);
    return std::nullopt;
}

namespace {

// A byte that is no UTF-8, kept among the code points above every one of Unicode's.
constexpr uint32_t kRawByte = 0x110000;

constexpr uint32_t kHangulFirst = 0xAC00, kHangulCount = 11172;
constexpr uint32_t kJamoL = 0x1100, kJamoV = 0x1161, kJamoT = 0x11A7, kJamoVCount = 21, kJamoTCount = 28;

uint32_t combining_class(uint32_t code) {
    const auto* end = std::end(name_fold::kCombining);
    const auto* range = std::upper_bound(std::begin(name_fold::kCombining), end, code,
                                         [](uint32_t c, const name_fold::CombiningRange& r) { return c < r.first; });
    if (range == std::begin(name_fold::kCombining)) return 0;
    --range;
    return code <= range->last ? range->ccc : 0;
}

void append_key(uint32_t code, std::vector<uint32_t>& out) {
    if (code - kHangulFirst < kHangulCount) {
        const uint32_t s = code - kHangulFirst;
        out.push_back(kJamoL + s / (kJamoVCount * kJamoTCount));
        out.push_back(kJamoV + s % (kJamoVCount * kJamoTCount) / kJamoTCount);
        if (s % kJamoTCount) out.push_back(kJamoT + s % kJamoTCount);
        return;
    }
    const auto* from = std::lower_bound(std::begin(name_fold::kFrom), std::end(name_fold::kFrom), code);
    if (from == std::end(name_fold::kFrom) || *from != code) return out.push_back(code);
    const uint32_t to = name_fold::kTo[from - std::begin(name_fold::kFrom)];
    if (!(to & name_fold::kRun)) return out.push_back(to);
    const uint32_t* run = name_fold::kRuns + (to & 0xFFFFFF);
    out.insert(out.end(), run, run + (to >> 24 & 0x7F));
}

void append_utf8(uint32_t code, std::string& out) {
    if (code >= kRawByte) out += static_cast<char>(code - kRawByte);
    else if (code < 0x80) out += static_cast<char>(code);
    else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string folded_name(std::string_view name) {
    // Most names are ASCII: folded in place.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string key(name);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    }
    std::vector<uint32_t> codes;
    codes.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const auto [code, length] = utf8_at(name, at);
        if (code == kNoUtf8) codes.push_back(kRawByte + static_cast<unsigned char>(name[at]));
        else append_key(code, codes);
        at += length;
    }
    // Canonical order: each run of combining marks sorted by class, marks of one class as they came.
    for (size_t first = 0; first < codes.size();) {
        if (codes[first] >= kRawByte || combining_class(codes[first]) == 0) {
            ++first;
            continue;
        }
        size_t last = first + 1;
        // A run is a few marks long: each moves back before the marks of a higher class.
        for (uint32_t ccc; last < codes.size() && codes[last] < kRawByte && (ccc = combining_class(codes[last])) != 0; ++last) {
            const uint32_t code = codes[last];
            size_t at = last;
            for (; at > first && combining_class(codes[at - 1]) > ccc; --at) codes[at] = codes[at - 1];
            codes[at] = code;
        }
        first = last;
    }
    std::string key;
    key.reserve(name.size() + 8);
    for (const uint32_t code : codes) append_utf8(code, key);
    return key;
}

FileIdentity::FileIdentity(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        fault_ = errno;
        return;
    }
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
    size_ = static_cast<uint64_t>(st.st_size);
    regular_ = S_ISREG(st.st_mode);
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

bool FileIdentity::holds_bytes_of(const std::string& other) const {
    struct stat st {};
    if (fault_ || !regular_ || size_ == 0 || ::stat(other.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != size_ || static_cast<uint64_t>(st.st_dev) == device_)
        return false;
    const int mine = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int theirs = mine < 0 ? -1 : ::open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool alike = theirs >= 0;
    // On the heap: a stack may be as small as 24 KiB.
    std::string a(size_t{1} << 16, '\0'), b(a.size(), '\0');
    for (uint64_t done = 0; alike && done < size_;) {
        const ssize_t n = read_fully(mine, a.data(), a.size()), m = read_fully(theirs, b.data(), b.size());
        alike = n > 0 && n == m && std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) == 0;
        done += alike ? static_cast<uint64_t>(n) : 0;
    }
    if (theirs >= 0) ::close(theirs);
    if (mine >= 0) ::close(mine);
    return alike;
}

bool same_file(const std::string& a, const std::string& b) { return FileIdentity(a).same_as(b); }

namespace detail {

// The named temporary files a signal must remove. Each name is stored before the file takes it,
// with the descriptor of the folder it lies in, so that the handler only unlinks and re-raises,
// which is all a handler may safely do, and removes the file wherever the folder has gone meanwhile.
// The folder is held open while the name is armed. Slots come in blocks that are never freed: a
// handler may walk them at any moment.
struct TempSlot {
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    std::atomic<int> folder{0};  // the folder's descriptor plus one, so that all zero is no slot in use
    char name[NAME_MAX + 1]{};
};
struct SlotBlock {
    static constexpr int kSlots = 64;
    TempSlot slots[kSlots];
    std::atomic<SlotBlock*> next{nullptr};
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<SlotBlock*>::is_always_lock_free);
// Zeroed by the loader (all of it zero, in .bss): an initialiser run at start would touch each
// slot's page in every process.
constinit SlotBlock first_slots;

// The folder a run makes files in, open from the check of its first output there while any place
// or file needs it: each file is made, named, linked, renamed and removed relative to it, so that
// it lands in, or goes from, the folder the run checked whatever its path has become, and however
// long that path is. The places of one folder share it, found by its device and inode, so that
// many histograms take one descriptor; while it is open no other folder can take its inode.
struct Folder {
    int fd = -1;
    uint64_t device = 0, inode = 0;
    size_t users = 0;  // under folders_lock
};

}  // namespace detail

namespace {

using detail::Folder;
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

template <class Visit>
void for_each_slot(const Visit& visit) {
    for (SlotBlock* block = &first_slots; block; block = block->next.load(std::memory_order_acquire))
        for (TempSlot& slot : block->slots) visit(slot);
}

// What the terminating signals do now: 0, or kHeld while they wait (a commit, and the success
// line before it), or the number of the first that came meanwhile, or kEnding once a handler has
// begun to remove the named files and end the process.
constexpr int kHeld = -1, kEnding = -2;
std::atomic<int> signal_state{0};
std::atomic<int> held_depth{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool is_fault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGSYS ||
           sig == SIGABRT;
}

// A fault the process meets comes back as soon as its handler returns: it cannot wait for the end
// of a commit. The same signal sent by another process (kill, sigqueue) is no fault here, and can.
bool met_by_the_process(int sig, const siginfo_t* info) {
    if (!is_fault(sig)) return false;
    return !info || info->si_code > 0 || info->si_pid == ::getpid();
}

// Another thread is ending the process.
[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

void remove_named(TempSlot& slot) {
    if (!slot.armed.load()) return;
    const int folder = slot.folder.load(std::memory_order_acquire) - 1;
    if (folder >= 0) ::unlinkat(folder, slot.name, 0);
}

// Removes the named temporary files and ends the process by `sig`, as its default action does
// where it can: the first process of a PID namespace (a container's command) ignores a default
// action it is sent, and then exits with the status a shell or a container gives that signal.
// Async-signal-safe, from a handler or not. One thread ends the process; another that comes here
// meanwhile waits for it.
[[noreturn]] void end_process(int sig) {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (signal_state.exchange(kEnding) == kEnding) wait_for_the_end();
    for_each_slot(remove_named);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);  // pending while it is blocked, delivered once it is not
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);
}

void on_terminating_signal(int sig, siginfo_t* info, void*) {
    // While signals are held, the first to come ends the process when the hold ends.
    if (!met_by_the_process(sig, info)) {
        int state = signal_state.load();
        while (state == kHeld)
            if (signal_state.compare_exchange_weak(state, sig)) return;
        if (state > 0) return;
    }
    end_process(sig);
}

std::atomic<bool> signals_handled{false};

// The room of a signal handler's own stack: the handler's frames are small, the kernel's frame
// for the signal is not (a few KiB with the wide vector registers saved).
size_t signal_stack_size() {
    const long least = ::sysconf(_SC_MINSIGSTKSZ);
    return std::max<size_t>(size_t{64} << 10, least > 0 ? 4 * static_cast<size_t>(least) : 0);
}

size_t page_size() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Maps a stack for the calling thread's signal handler, with a page below it that no access
// passes, and puts it in place; nullptr where the thread has one already or none can be made.
void* own_signal_stack() {
    stack_t current {};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return nullptr;
    const size_t guard = page_size();
    void* mapped = ::mmap(nullptr, guard + signal_stack_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    ::mprotect(mapped, guard, PROT_NONE);
    stack_t own {};
    own.ss_sp = static_cast<char*>(mapped) + guard;
    own.ss_size = signal_stack_size();
    if (::sigaltstack(&own, nullptr) == 0) return mapped;
    ::munmap(mapped, guard + signal_stack_size());
    return nullptr;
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

// A name in `folder` no file has yet, most likely (the caller creates it exclusively): `.`, the
// target's name, `.` and six letters or digits, the target's name cut short where the whole would
// pass the longest name the file system takes.
std::string fresh_name(const Folder& folder, const std::string& name) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr size_t kAdded = 8;  // the leading dot, the dot and the six letters
    thread_local std::mt19937_64 random(name_seed());
    const long longest = ::fpathconf(folder.fd, _PC_NAME_MAX);
    const size_t room = std::min<size_t>(longest > 0 ? static_cast<size_t>(longest) : NAME_MAX, NAME_MAX);
    size_t keep = std::min(name.size(), room > kAdded ? room - kAdded : 0);
    // Cut between characters, not inside one.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::string suffix(6, 'X');
    for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
    return "." + name.substr(0, keep) + "." + suffix;
}

// Creating a file under a fresh name gives up after this many names taken already.
constexpr int kNameAttempts = 100;

// Whether an unnamed file can be put in place: it is linked through /proc/self/fd, which a
// container or a mount namespace may lack (no /proc, an empty tmpfs on it, the /proc of another
// PID namespace), and a link of the descriptor itself takes a right the process may not have.
// Without it every temporary file is named from the start, as where the file system has no
// unnamed files. Told once per process, at the check of its first output, before the work.
bool unnamed_files_linkable() {
    static const bool linkable = [] {
        struct statfs fs_info {};
        return ::statfs("/proc/self/fd", &fs_info) == 0 && fs_info.f_type == PROC_SUPER_MAGIC;
    }();
    return linkable;
}

std::mutex outputs_lock;
RunOutputs* open_outputs = nullptr;

std::mutex folders_lock;
std::vector<Folder*> open_folders;  // under folders_lock

// How many files made ready keep their descriptor, and so no name, until the commit; the others
// take names. At most 16, and a quarter of the descriptors the process may open beyond the
// standard three and the folders held, so that what the libraries open one at a time (the drawing
// module, its font, the time zone), which cannot ask a ready file for its descriptor, finds one
// wherever the process may open one more than those.
size_t held_descriptors_allowed() {
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t kept = 3;
    {
        std::lock_guard<std::mutex> hold(folders_lock);
        kept += open_folders.size();
    }
    return static_cast<size_t>(std::min<rlim_t>(16, limit.rlim_cur > kept ? (limit.rlim_cur - kept) / 4 : 0));
}

// The folder `fd` was just opened on, `st` its status: the one the places there share already, its
// own descriptor then closed, else a new one that keeps it (`opened`).
Folder* take_folder(int fd, const struct stat& st, bool& opened) {
    const auto device = static_cast<uint64_t>(st.st_dev), inode = static_cast<uint64_t>(st.st_ino);
    std::lock_guard<std::mutex> hold(folders_lock);
    opened = false;
    for (Folder* folder : open_folders)
        if (folder->device == device && folder->inode == inode) {
            ++folder->users;
            ::close(fd);
            return folder;
        }
    opened = true;
    auto fresh = std::make_unique<Folder>();
    fresh->fd = fd;
    fresh->device = device;
    fresh->inode = inode;
    fresh->users = 1;
    open_folders.push_back(fresh.get());
    return fresh.release();
}

void leave_folder(Folder* folder) {
    std::lock_guard<std::mutex> hold(folders_lock);
    if (--folder->users > 0) return;
    std::erase(open_folders, folder);
    ::close(folder->fd);
    delete folder;
}

}  // namespace

void handle_terminating_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The calling thread's, kept for the life of the process.
        own_signal_stack();
        struct sigaction cleanup {};
        cleanup.sa_sigaction = on_terminating_signal;
        // On a stack of its own where the thread has one: a stack overflow ends in the handler too.
        cleanup.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigfillset(&cleanup.sa_mask);
        for (const int sig : terminating_signals()) replace_default(sig, cleanup);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        replace_default(SIGXFSZ, ignore);
        signals_handled.store(true);
    });
}

SignalStack::SignalStack() : mapped_(signals_handled.load() ? own_signal_stack() : nullptr) {}

SignalStack::~SignalStack() {
    if (!mapped_) return;
    stack_t off {};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapped_, page_size() + signal_stack_size());
}

SignalsHeld::SignalsHeld() {
    if (held_depth.fetch_add(1) > 0) return;
    int state = 0;
    if (!signal_state.compare_exchange_strong(state, kHeld) && state == kEnding) wait_for_the_end();
}

SignalsHeld::~SignalsHeld() {
    if (held_depth.fetch_sub(1) > 1) return;
    int state = signal_state.load();
    do {
        if (state == kEnding) wait_for_the_end();
    } while (!signal_state.compare_exchange_weak(state, 0));
    if (state > 0) end_process(state);
}

bool SignalsHeld::signal_waiting() { return signal_state.load() > 0; }

namespace detail {

// One place's share of its folder, taken from the descriptor just opened on it.
class FolderRef {
public:
    FolderRef(int fd, const struct stat& st) : folder_(take_folder(fd, st, fresh_)) {}
    ~FolderRef() { leave_folder(folder_); }
    FolderRef(const FolderRef&) = delete;
    FolderRef& operator=(const FolderRef&) = delete;
    const Folder* operator->() const { return folder_; }
    const Folder& operator*() const { return *folder_; }
    // Whether this share opened the folder's descriptor: no other place held the folder.
    bool fresh() const { return fresh_; }

private:
    bool fresh_ = false;
    Folder* folder_;
};

class NameGuard {
public:
    NameGuard() : slot_(take_slot()) {}
    ~NameGuard() {
        disarm();
        slot_->taken.store(false, std::memory_order_release);
    }
    NameGuard(const NameGuard&) = delete;
    NameGuard& operator=(const NameGuard&) = delete;
    void arm(const Folder& folder, const std::string& name) {
        // A longer name cannot be created anyway.
        if (name.size() > NAME_MAX) return;
        std::memcpy(slot_->name, name.c_str(), name.size() + 1);
        slot_->folder.store(folder.fd + 1, std::memory_order_release);
        slot_->armed.store(true);
    }
    void disarm() { slot_->armed.store(false, std::memory_order_release); }
    // Once the file has the name armed: a handler on another thread that began to remove the named
    // files before the slot was armed passed it by, and the process is ending. The file goes, and
    // the thread waits for the end.
    void named() {
        if (signal_state.load() != kEnding) return;
        remove_named(*slot_);
        wait_for_the_end();
    }

private:
    TempSlot* slot_;
};

struct Place {
    Place(RunOutputs::Output output_, int fd, const struct stat& st, std::string entry_, std::string name_)
        : output(std::move(output_)), folder(fd, st), entry(std::move(entry_)), name(std::move(name_)),
          key(folded_name(name)) {}

    RunOutputs::Output output;
    FolderRef folder;
    std::string entry;  // the path of the entry, where the output's links led at the check
    std::string name;   // of the entry the file replaces, fixed at the check
    std::string key;    // the name as a folder that ignores case and normalisation takes it
};

// The refusal of an output whose folder was removed since its check (no link is left to it), even
// where another has its name now: what is made there is lost with it, and each step fails with
// what tells nothing of that (EPERM for an unnamed file on ext4, ENOENT for a link). nullopt while
// the folder is linked.
std::optional<std::string> removed_folder_fault(const Place& place) {
    struct stat held {};
    if (::fstat(place.folder->fd, &held) != 0 || held.st_nlink != 0) return std::nullopt;
    return fmt::format("cannot write {}: its folder {} was removed since the run checked it", place.output.text(),
                       shown_path(folder_of(place.entry), concealed(place.output.path, place.output.hidden)));
}

struct Temporary {
    explicit Temporary(std::shared_ptr<const Place> place);
    ~Temporary();
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    [[noreturn]] void fail(int err) const {
        if (const auto removed = removed_folder_fault(*place)) error("{}", *removed);
        error("cannot write {}: {}", place->output.text(), std::strerror(err));
    }
    const Folder& folder() const { return *place->folder; }
    // 0 once the unnamed file is linked under `to` in its folder, else the errno.
    int link_to(const std::string& to) const;
    // Links an unnamed file under a fresh name; take_name() then closes its descriptor too.
    void link_under_fresh_name();
    void take_name();
    void close_descriptor();
    // Gives the file its mode and the room reserved past its end back, flushes it to its disk and,
    // when it has a name, closes it.
    void finish(uint64_t reserved, uint64_t written);
    // Puts the file in place; where it fails once the file is there (`placed`), the file stays.
    void put_in_place();

    std::shared_ptr<const Place> place;
    std::string name;  // the temporary file's own name in the folder, once it has one
    int fd = -1;
    bool placed = false;
    NameGuard guard;   // after the place: disarmed before the folder can close
};

Temporary::Temporary(std::shared_ptr<const Place> place_) : place(std::move(place_)) {
    const int at = folder().fd;
    int err = EOPNOTSUPP;  // as where the file system has none
    if (unnamed_files_linkable()) {
        // Created private, as the named file is; the commit gives both the same mode.
        fd = open_with_room([&] { return ::openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
        if (fd >= 0) return;
        err = errno;
    }
    // A file system (or a kernel) without unnamed files refuses in one of these ways.
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            name = fresh_name(folder(), place->name);
            guard.arm(folder(), name);
            fd = open_with_room([&] { return ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
            if (fd >= 0) {
                guard.named();
                return;
            }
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
    if (!name.empty()) ::unlinkat(folder().fd, name.c_str(), 0);
}

int Temporary::link_to(const std::string& to) const {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder().fd, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    // With /proc gone since the check, a process with the right to may link the descriptor itself:
    // what that link meets (a file under the name) is the error, not the path missing in /proc.
    if (errno != ENOENT) return errno;
    return ::linkat(fd, "", folder().fd, to.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

void Temporary::link_under_fresh_name() {
    for (int attempt = 0;; ++attempt) {
        name = fresh_name(folder(), place->name);
        guard.arm(folder(), name);
        const int err = link_to(name);
        if (err == 0) return guard.named();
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
    // On its disk before the last look: a write that fails only at write-back (NFS, a quota met
    // then, a failing disk) fails the run before its success line, every older file as it was.
    if (::fdatasync(fd) != 0) fail(errno);
    if (!name.empty()) close_descriptor();
}

void Temporary::put_in_place() {
    // Whatever the entry has become since the check (a link, say), it is replaced, not followed:
    // a link makes a new entry and a rename replaces one, neither looks through what is there.
    if (name.empty()) {
        // No file there yet: the unnamed file takes the target's name itself, and no other name
        // ever shows. A file there is replaced by a rename, which a link cannot do: the link
        // under a name of its own comes right before it, the two as close as they can be.
        const int err = link_to(place->name);
        if (err == 0) {
            // In place: the close is the one step that can fail after that.
            placed = true;
            return close_descriptor();
        }
        if (err != EEXIST) fail(err);
        link_under_fresh_name();
        // Closed before the rename, which is then the last step: a close that fails leaves the
        // older file, and a file in place has nothing left to fail.
        close_descriptor();
    }
    if (::renameat(folder().fd, name.c_str(), folder().fd, place->name.c_str()) != 0) fail(errno);
    placed = true;
    guard.disarm();
    name.clear();
}

}  // namespace detail

const std::string& OutputPlace::path() const { return place_->output.path; }

OutputPlace writable_target(const std::string& path, std::string_view what, bool hidden) {
    const auto [target, replaced] = follow_links(path, what, hidden);
    const std::string folder = folder_of(target);
    // Opened once: what is checked from here on, and what the file is written in, is this folder,
    // whatever its path comes to name.
    int fd = open_folder(folder);
    int err = errno;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
    }
    // The folder of a path that may be key material is a piece of it.
    const auto folder_refused = [&](const std::string& fault) {
        error("cannot write {} {}: its folder {} {}", what, shown_path(path, hidden), shown_path(folder, concealed(path, hidden)), fault);
    };
    if (fd < 0) {
        const char* missing = missing_folder(err);
        folder_refused(missing ? std::string(missing) : fmt::format("cannot be opened: {}", std::strerror(err)));
    }
    // Whether its temporary file can go unnamed is known before the work.
    unnamed_files_linkable();
    const auto place = std::make_shared<const detail::Place>(RunOutputs::Output{std::string(what), path, hidden}, fd, st,
                                                             target.string(), target.filename().string());
    // The libraries that open files of their own find one descriptor, whatever the folders take.
    if (place->folder.fresh()) RunOutputs::hold_within_allowance();
    if (const auto fault = takes_no_files(place->folder->fd)) folder_refused(*fault);
    struct statx entry {};
    // Gone meanwhile, the file is made by the write, which says what stops it.
    if (!replaced.empty() && entry_status(place->folder->fd, place->name, entry))
        if (const auto fault = replacement_fault(place->folder->fd, entry, [&] { return folder; }, replaced))
            error("cannot write {} {}: {}", what, shown_path(path, hidden), *fault);
    return OutputPlace(place);
}

namespace {

// The paths on disk of the folder open at `fd` (MountTable::disk_paths), the device and the path of each
// folded as a name is; nullopt where the table cannot tell. A folder that ignores case gives each
// spelling of a folder an inode of its own: only the spellings on the way tell two of them for one.
std::optional<std::vector<std::string>> folded_disk_paths(const MountTable& table, int fd, bool with_layers) {
    const auto paths = table.disk_paths(fd, with_layers);
    if (!paths) return std::nullopt;
    std::vector<std::string> folded;
    for (const DiskPath& path : *paths) folded.push_back(path.device + ' ' + folded_name(path.path));
    return folded;
}

// A file system stacked on others (an overlay), whose files lie in its layers' folders too.
bool stacked(int fd) {
    struct statfs fs_info {};
    return ::fstatfs(fd, &fs_info) == 0 && fs_info.f_type == OVERLAYFS_SUPER_MAGIC;
}

// The mount table, read for the looks of the check of `output` the first time one needs it
// (one_folder). Its file is opened with room, `make_room` having the ready files give up their
// descriptors (open_with_room); a table missing (no /proc) tells nothing, but one that finds no
// descriptor fails the check as any open that finds none does.
class MountsOfACheck {
public:
    MountsOfACheck(const RunOutputs::Output& output, bool (*make_room)()) : output_(output), make_room_(make_room) {}
    const MountTable& table() {
        if (!table_) {
            const int fd = open_with_room([] { return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); }, make_room_);
            if (fd < 0 && (errno == EMFILE || errno == ENFILE))
                error("cannot write {}: the table of mounts cannot be read: {}", output_.text(), std::strerror(errno));
            table_ = MountTable::read(fd);
        }
        return *table_;
    }

private:
    const RunOutputs::Output& output_;
    bool (*make_room_)();
    std::optional<MountTable> table_;
};

// Whether two folders, each open with its device and inode, are one on a folder that ignores case
// and Unicode normalisation: the same inode, or one path on disk but for case and normalisation in
// any component, whatever mounts the process reaches each through (a bind of a folder, an overlay
// and its layers). Where the mount table cannot tell (no /proc, an overlay's layers out of reach),
// two folders of one file system, or of an overlay and another, are taken for one: names alike
// there are one file.
bool one_folder(int fd, uint64_t device, uint64_t inode, const Folder& other, MountsOfACheck& mounts) {
    if (device == other.device && inode == other.inode) return true;
    // Only a file system stacked on another shows a file of it under a device of its own. On one
    // (one overlay too), the paths of the mounts tell; across two, an overlay's layers.
    const bool across = device != other.device;
    if (across && !stacked(fd) && !stacked(other.fd)) return false;
    const auto paths = folded_disk_paths(mounts.table(), fd, across), others = folded_disk_paths(mounts.table(), other.fd, across);
    if (!paths || !others) return true;
    return std::any_of(paths->begin(), paths->end(),
                       [&](const std::string& path) { return std::find(others->begin(), others->end(), path) != others->end(); });
}

}  // namespace

bool OutputPlace::named_alike(const std::string& path) const {
    const detail::Place& at = *place_;
    MountsOfACheck mounts(at.output, RunOutputs::release_descriptors);
    fs::path hop = path;
    for (int hops = 0; hops <= 40; ++hops) {
        if (folded_name(hop.filename().native()) == at.key) {
            // Only a name alike costs a look at its folder, and only a folder of the same file
            // system, or of one stacked on another, one at the mounts.
            const int fd = open_folder(folder_of(hop));
            struct stat st {};
            const bool one = fd >= 0 && ::fstat(fd, &st) == 0 &&
                             one_folder(fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), *at.folder, mounts);
            if (fd >= 0) ::close(fd);
            if (one) return true;
        }
        // Past a link to the file it names, as follow_links goes; anything else (a file, none) ends the way.
        std::error_code no_link;
        const fs::path link = fs::read_symlink(hop, no_link);
        if (no_link) return false;
        hop = link.is_absolute() ? link : hop.parent_path() / link;
    }
    return false;
}

namespace {

// The output of `file` as a list of the files in place shows it.
std::string shown_place(const detail::Temporary& file) {
    return shown_path(file.place->output.path, file.place->output.hidden);
}

// The failure `e` of putting a file in place, said with the files in place by then (`placed`, as
// shown_place shows them), which stay: those before it and, where `itself` (the failure came
// once it was there), the file itself, last.
[[noreturn]] void failed_in_place(const Error& e, const std::vector<std::string>& placed, bool itself) {
    error("{}; put in place{}: {}", std::string_view(e.what()).substr(8), itself ? "" : " before it", fmt::join(placed, ", "));
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path, std::string_view what) : AtomicFile(writable_target(path, what)) {}

AtomicFile::AtomicFile(const OutputPlace& place)
    : path_(place.path()), file_(std::make_unique<detail::Temporary>(place.place_)) {}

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
    try {
        file_->put_in_place();
    } catch (const Error& e) {
        if (!file_->placed) throw;
        failed_in_place(e, {shown_place(*file_)}, true);
    }
    file_.reset();
}

namespace {

void write_whole(AtomicFile& file, std::string_view bytes) {
    file.reserve(bytes.size());
    file.write(bytes);
    file.commit();
}

}  // namespace

void write_file_atomic(const std::string& path, std::string_view bytes, std::string_view what) {
    AtomicFile file(path, what);
    write_whole(file, bytes);
}

void write_file_atomic(const OutputPlace& place, std::string_view bytes) {
    AtomicFile file(place);
    write_whole(file, bytes);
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

namespace {

// The refusal of check_targets for the target of `file`; `asked`, the folders whose own check was
// asked again already.
void check_target(const detail::Temporary& file, std::vector<const Folder*>& asked) {
    const detail::Place& place = *file.place;
    // Asked again as the check asked it, through the folder's descriptor: a file system that has
    // turned read-only since takes none of the run's files, and no rename can say so before the
    // success line.
    if (std::find(asked.begin(), asked.end(), &*place.folder) == asked.end()) {
        asked.push_back(&*place.folder);
        // Where the file is made ready in a folder removed since (tmpfs makes an unnamed file there),
        // the link of the commit could only fail, after the success line.
        if (const auto removed = removed_folder_fault(place)) error("{}", *removed);
        if (const auto fault = takes_no_files(place.folder->fd))
            error("cannot write {}: its folder {} {}", place.output.text(),
                  shown_path(folder_of(place.entry), concealed(place.output.path, place.output.hidden)), *fault);
    }
    struct statx entry {};
    if (!entry_status(place.folder->fd, place.name, entry)) return;
    const auto refused = [&](const std::string& why) { error("cannot write {}: {}", place.output.text(), why); };
    const std::string who = place.entry == place.output.path ? std::string("it") : shown_path(place.entry);
    if (!S_ISREG(entry.stx_mode) && !S_ISLNK(entry.stx_mode)) refused(not_regular(who, entry.stx_mode));
    if (const auto fault = replacement_fault(place.folder->fd, entry, [&] { return folder_of(place.entry); }, who)) refused(*fault);
}

}  // namespace

void RunOutputs::check_targets() const {
    std::lock_guard<std::mutex> hold(outputs_lock);
    std::vector<const Folder*> asked;
    for (const auto& ready : ready_) check_target(*ready, asked);
}

size_t RunOutputs::descriptors_held() {
    size_t held = 0;
    for (const RunOutputs* run = open_outputs; run; run = run->outer_)
        for (const auto& ready : run->ready_) held += ready->fd >= 0;
    return held;
}

bool RunOutputs::name_ready_files(size_t keep) {
    size_t held = descriptors_held();
    const size_t before = held;
    // The folders keep theirs: given up, a folder could be found again only by its path, which may
    // name another by then.
    for (RunOutputs* run = open_outputs; run && held > keep; run = run->outer_)
        for (const auto& ready : run->ready_) {
            if (held == keep) break;
            if (ready->fd < 0) continue;
            try {
                ready->take_name();
                --held;
            } catch (const Error&) {
                // It keeps its descriptor; the open that wanted one reports why it had none.
            }
        }
    return held < before;
}

void RunOutputs::hold_within_allowance() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    if (descriptors_held() > 0) name_ready_files(held_descriptors_allowed());
}

bool RunOutputs::take(std::unique_ptr<detail::Temporary>& file) {
    std::lock_guard<std::mutex> hold(outputs_lock);
    if (!open_outputs) return false;
    if (file->fd >= 0 && descriptors_held() >= held_descriptors_allowed()) file->take_name();
    open_outputs->ready_.push_back(std::move(file));
    return true;
}

void RunOutputs::say_last(std::string_view text) {
    {
        std::lock_guard<std::mutex> hold(outputs_lock);
        if (open_outputs) {
            open_outputs->last_words_ += text;
            return;
        }
    }
    std::cout << text << std::flush;
}

std::string RunOutputs::take_last_words() { return std::exchange(last_words_, std::string()); }

bool RunOutputs::release_descriptors() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    return name_ready_files(0);
}

std::string RunOutputs::Output::text() const { return fmt::format("{} {}", what, shown_path(path, hidden)); }

namespace {

// An output as the places of a run are looked up by: a path holds no NUL.
std::string place_key(const std::string& path, const std::string& what) {
    std::string key = path;
    key += '\0';
    key += what;
    return key;
}

}  // namespace

std::optional<std::string> RunOutputs::claim(const OutputPlace& place) {
    const detail::Place& at = *place.place_;
    const Output& output = at.output;
    std::lock_guard<std::mutex> hold(outputs_lock);
    if (!open_outputs) return std::nullopt;
    // By the folded name: two names alike are one entry in a folder that ignores case, and two
    // folders one folder where they are one on disk.
    const std::string& entry = at.key;
    // Under outputs_lock already.
    MountsOfACheck mounts(output, [] { return name_ready_files(0); });
    for (const RunOutputs* run = open_outputs; run; run = run->outer_) {
        const auto found = run->entries_.find(entry);
        if (found == run->entries_.end()) continue;
        for (const OutputPlace& other : found->second) {
            const detail::Place& was = *other.place_;
            // The places of one folder share its Folder while they live.
            if (&*was.folder != &*at.folder && !one_folder(at.folder->fd, at.folder->device, at.folder->inode, *was.folder, mounts))
                continue;
            return was.output == output ? std::nullopt : std::optional<std::string>(was.output.text());
        }
    }
    open_outputs->entries_[entry].push_back(place);
    open_outputs->places_.insert_or_assign(place_key(output.path, output.what), place);
    return std::nullopt;
}

std::optional<OutputPlace> RunOutputs::checked(const std::string& path, const std::string& what) {
    std::lock_guard<std::mutex> hold(outputs_lock);
    if (!open_outputs) return std::nullopt;
    const std::string key = place_key(path, what);
    for (const RunOutputs* run = open_outputs; run; run = run->outer_)
        if (const auto found = run->places_.find(key); found != run->places_.end()) return found->second;
    return std::nullopt;
}

void RunOutputs::commit() {
    std::lock_guard<std::mutex> hold(outputs_lock);
    if (outer_) {
        for (auto& ready : ready_) outer_->ready_.push_back(std::move(ready));
        ready_.clear();
        outer_->last_words_ += take_last_words();
        for (auto& [entry, places] : entries_) {
            std::vector<OutputPlace>& into = outer_->entries_[entry];
            into.insert(into.end(), std::make_move_iterator(places.begin()), std::make_move_iterator(places.end()));
        }
        entries_.clear();
        outer_->places_.merge(places_);
        return;
    }
    // Nothing is put in place where one could not be: its failure would come after the others.
    std::vector<const Folder*> asked;
    for (const auto& ready : ready_) check_target(*ready, asked);
    // A signal that comes meanwhile waits until the last file is in place, then ends the process.
    const SignalsHeld held;
    const size_t earlier = written_.size();  // put in place by a commit before this one
    for (size_t at = 0; at < ready_.size(); ++at) {
        detail::Temporary& file = *ready_[at];
        try {
            file.put_in_place();
        } catch (const Error& e) {
            if (file.placed) written_.push_back(file.place->output.path);
            if (written_.empty()) throw;
            std::vector<std::string> placed;
            for (size_t done = 0; done < written_.size(); ++done)
                placed.push_back(done < earlier ? shown_path(written_[done]) : shown_place(*ready_[done - earlier]));
            failed_in_place(e, placed, file.placed);
        }
        written_.push_back(file.place->output.path);
    }
    ready_.clear();
    // Said once the files it speaks of are there.
    if (!last_words_.empty()) std::cout << take_last_words() << std::flush;
}

}  // namespace velkor
