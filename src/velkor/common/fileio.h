// File helpers: whole-file reads, and writes that never leave a half-written file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// An input is read whole, so it must end and fit: a regular file (not a device, a pipe or a
// directory) of at most `max_bytes`. `what` names it in messages (the key that gives the path),
// and `bound` says where the limit comes from.
struct InputBound {
    std::string_view what = "file";
    uint64_t max_bytes = UINT64_MAX;
    std::string_view bound = "";
};

// The whole file as bytes; an Error naming `bound.what` and the path when it cannot be read,
// is no regular file, or holds more than `bound.max_bytes`.
std::string read_file_bytes(const std::string& path, const InputBound& bound = {});

// An input opened as read_file_bytes opens it, and refused with the same errors, read piece
// by piece: a reader that consumes it as it comes need not hold a whole copy of it.
class FileReader {
public:
    FileReader(const std::string& path, const InputBound& bound);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    // The size the file stated when it was opened.
    uint64_t stated_size() const { return stated_; }
    // Up to `size` bytes at `data`, fewer only at the end of the file; the Error of
    // read_file_bytes on a read error or once more than the bound has come in.
    size_t read(char* data, size_t size);

private:
    int fd_;
    std::string path_;
    InputBound bound_;
    uint64_t stated_ = 0, done_ = 0;
};

// Why `path` cannot be read as an input within `bound`, or nullopt when it can; the reason
// does not repeat the path ("it is a FIFO, not a regular file").
std::optional<std::string> input_file_fault(const std::string& path, const InputBound& bound);

// An existing `path` must be a regular file, or a symbolic link to one: the file to write in
// its place (the link's target, so the link stays a link). A link to a file that does not
// exist yet gives that file. Error naming `what` and the path for anything else.
std::string writable_target(const std::string& path, std::string_view what);

// Whether two paths name one file, after symbolic links, ".." and hard links; two paths that do
// not exist yet are compared by where they would be, and one that does is never one that does not.
bool same_file(const std::string& a, const std::string& b);
// The file at one path, looked up once and compared with other paths by same_file's rule: a
// path checked against several others is not looked up again for each.
class FileIdentity {
public:
    explicit FileIdentity(std::string path);
    bool same_as(const std::string& other) const;

private:
    std::string path_;
    int fault_ = 0;  // errno of the lookup, 0 when the file exists
    uint64_t device_ = 0, inode_ = 0;
};

// Writes `bytes` to a temporary file beside `path` (beside the target of a link), then renames
// it over that file. A `path` that writable_target refuses is refused here too.
void write_file_atomic(const std::string& path, std::string_view bytes);

// The same, a piece at a time: what is written goes to a temporary file beside `path`, which
// commit() renames over `path`. Dropped without commit(), the temporary file goes and `path`
// stays as it was. A committed file is recorded in the open RunOutputs, if any.
//
// Where the file system allows, the temporary file has no name until commit() links it under a
// fresh one and renames that over `path`, so even a killed process leaves nothing beside it.
// Otherwise it is named from the start; either way SIGINT, SIGTERM, SIGHUP and SIGQUIT remove a
// named temporary file before the process ends as the signal would have ended it (a signal the
// process was started ignoring stays ignored).
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The file will hold about `bytes` bytes: the file system may set their room aside at once,
    // which costs less than finding it page by page as they are written and again when the
    // file is renamed into place. Room left over is given back at commit.
    void reserve(uint64_t bytes);
    void write(std::string_view bytes);
    void commit();

    // Bytes made ready for the next write() are best placed at buffer + aligned_start(buffer),
    // as aligned in a cache line as their place in the file: the kernel copies them into its page
    // cache as they lie, and on some processors that copy runs several times slower where its
    // destination lies a little past its source, modulo a page. The offset is below
    // kWriteAlign, the room to keep spare.
    static constexpr size_t kWriteAlign = 64;
    size_t aligned_start(const void* buffer) const {
        return (written_ - reinterpret_cast<uintptr_t>(buffer)) % kWriteAlign;
    }

private:
    void fail(int err);
    void drop_temporary();
    void link_and_rename();

    std::string path_;
    std::string target_;
    std::string dir_;
    std::string tmp_;  // the temporary file's name, once it has one
    int fd_ = -1;
    int guard_ = -1;  // its slot in the table a signal cleans up, -1 when none
    uint64_t reserved_ = 0, written_ = 0;
};

// The files one run writes, all or nothing: while a RunOutputs is open, every file committed
// through AtomicFile or write_file_atomic is recorded, and unless keep() is called the files
// are removed when it closes, so a run that fails half-way leaves none of its outputs behind.
class RunOutputs {
public:
    RunOutputs();
    ~RunOutputs();
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    void keep();
    // The files committed while this was the innermost one open, and those of inner ones kept.
    const std::vector<std::string>& written() const { return written_; }
    // Records `path` in the open RunOutputs; nothing when none is open.
    static void record(const std::string& path);

private:
    RunOutputs* outer_;
    std::vector<std::string> written_;
    bool keep_ = false;
};

}  // namespace velkor
