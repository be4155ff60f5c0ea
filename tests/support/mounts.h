// Test helpers for file systems the tests mount themselves: a folder that ignores case, and a mount
// namespace of the test's own to mount them in.
#pragma once

#include <filesystem>
#include <string>

#include "support/cli.h"

namespace velkor::testing {

// Gives this process a mount namespace of its own, whose mounts reach no other process but the
// ones it starts; its mounts go with it. False, with the reason, where that cannot be (not root,
// no such namespace, other threads alive).
bool private_mounts(std::string& why);

// exFAT through FUSE on a loop device, at `dir`/mnt: a folder that ignores case and gives each
// spelling of a name, a folder's too, its own inode. The volume's image lies in a folder of its
// own, out of `dir`: the loop device writes it back when it will, and a snapshot of `dir` sees only
// what the folder holds. Unmounted and let go at scope end.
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
    TempDir image_;  // first: let go last, once the volume is unmounted
    std::filesystem::path at_;
    std::string loop_, why_;
    bool mounted_ = false;
};

// A mount the test makes at `at` with the shell command `command` (a bind, an overlay, a FUSE
// view), bounded in time and unmounted at scope end; made() false, with the command's output in
// why(), where it failed. Declared after the folder it lies in, it goes before that folder does.
class TestMount {
public:
    TestMount(const std::string& command, std::filesystem::path at);
    ~TestMount();
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;
    bool made() const { return made_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path at_;
    std::string why_;
    bool made_ = false;
};

}  // namespace velkor::testing
