// File helpers: whole-file reads, and writes that never leave a half-written file behind.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// The whole file as bytes; Error naming the path when it cannot be read.
std::string read_file_bytes(const std::string& path);

// Whether two paths name one file, after symbolic links, ".." and hard links; a path that does
// not exist yet is compared by where it would be.
bool same_file(const std::string& a, const std::string& b);

// Writes `bytes` to a temporary file beside `path`, then renames it over `path`.
void write_file_atomic(const std::string& path, std::string_view bytes);

// The same, a piece at a time: what is written goes to a temporary file beside `path`, which
// commit() renames over `path`. Dropped without commit(), the temporary file goes and `path`
// stays as it was.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes);
    void commit();

private:
    void fail(int err);

    std::string path_;
    std::string tmp_;
    int fd_ = -1;
};

}  // namespace velkor
