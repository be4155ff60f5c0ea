// Test helpers for file systems the tests mount themselves: a folder that ignores case, and a mount
// namespace of the test's own to mount them in.
#pragma once

#include <filesystem>
#include <string>

namespace velkor::testing {

// Gives this process a mount namespace of its own, whose mounts reach no other process but the
// ones it starts; its mounts go with it. False, with the reason, where that cannot be (not root,
// no such namespace, other threads alive).
bool private_mounts(std::string& why);

// exFAT through FUSE on a loop device in `dir`, at `dir`/mnt: a folder that ignores case and gives
// each spelling of a name, a folder's too, its own inode. Unmounted and let go at scope end.
class CaseInsensitiveFolder {
public:
    explicit CaseInsensitiveFolder(const std::filesystem::path& dir);
    ~CaseInsensitiveFolder();
    CaseInsensitiveFolder(const CaseInsensitiveFolder&) = delete;
    CaseInsensitiveFolder& operator=(const CaseInsensitiveFolder&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return at_; }

private:
    std::filesystem::path at_;
    std::string loop_, why_;
    bool mounted_ = false;
};

}  // namespace velkor::testing
