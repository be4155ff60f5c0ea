#include "support/mounts.h"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/cli.h"

namespace velkor::testing {

namespace fs = std::filesystem;

bool private_mounts(std::string& why) {
    if (::geteuid() != 0) {
        why = "it takes root";
        return false;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("no mount namespace of its own: ") + std::strerror(errno);
        return false;
    }
    // Shared mounts would pass what the test mounts on to the namespace it came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("its mounts cannot be made private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

CaseInsensitiveFolder::CaseInsensitiveFolder(const fs::path& dir) : at_(dir / "mnt") {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) {
        why_ = "it takes root and /dev/fuse";
        return;
    }
    const fs::path image = image_ / "exfat.img";
    const CliResult loop = run_shell("truncate -s 64M '" + image.string() + "' && losetup -f --show '" + image.string() + "' 2>&1");
    if (loop.exit_code != 0 || !loop.output.starts_with("/dev/")) {
        why_ = "no loop device: " + loop.output;
        return;
    }
    loop_ = loop.output.substr(0, loop.output.find('\n'));
    fs::create_directory(at_);
    const CliResult mount =
        run_shell("mkfs.exfat '" + loop_ + "' >/dev/null 2>&1 && mount.exfat-fuse '" + loop_ + "' '" + at_.string() + "' 2>&1");
    mounted_ = mount.exit_code == 0;
    if (!mounted_) why_ = "exFAT through FUSE cannot be mounted (exfat-fuse, exfatprogs): " + mount.output;
}

CaseInsensitiveFolder::~CaseInsensitiveFolder() {
    if (mounted_) run_shell("umount '" + at_.string() + "' 2>&1");
    if (!loop_.empty()) run_shell("losetup -d '" + loop_ + "' 2>&1");
}

TestMount::TestMount(const std::string& command, fs::path at) : at_(std::move(at)) {
    const CliResult mount = run_shell("timeout 60 " + command + " 2>&1");
    made_ = mount.exit_code == 0;
    if (!made_) why_ = command + ": " + mount.output;
}

TestMount::~TestMount() {
    if (made_) run_shell("timeout 60 umount '" + at_.string() + "' 2>&1");
}

}  // namespace velkor::testing
