// Where a folder lies on disk, as the system's table of mounts (/proc/self/mountinfo) tells it: two
// paths through two mounts (a bind of a folder, an overlay and its layers) reach one folder where
// their paths within one file system are one, however the process spells them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

// A folder's path within a file system: the device of its superblock, as the table gives it
// ("8:1"), and the path from that file system's root ("/w1/w2" for `B/w2` where `B` is a bind of
// `w1`).
struct DiskPath {
    std::string device;
    std::string path;
};

// A line of the table: the mount's id, the device of its superblock, the path of its root within
// that file system, where the process sees it, its file system's type and the options of its
// superblock (an overlay's layers), as the kernel wrote them.
struct MountLine {
    uint64_t id = 0;
    std::string device, root, point, type, options;
};

// The table as the process saw it when it was read. A mount's id is given again once the mount is
// gone, so that a table kept would give a new mount the root of an old one: one is read for a look
// and let go after it.
class MountTable {
public:
    // The table read from `fd`, open on /proc/self/mountinfo, which it closes; one that tells
    // nothing where `fd` is -1 (no /proc) or the table cannot be read.
    static MountTable read(int fd);

    // The paths on disk of the folder open at `fd`: first the root of the mount it lies in joined
    // to its path below that mount's point, then, `with_layers` and where that mount is an overlay,
    // the same path in each of the overlay's layers (its upper folder and every lower one, where a
    // file it shows may lie), each as its own mount shows it, layers of layers too. nullopt where
    // the table cannot tell: no /proc, a folder out of the process's view of the table, a layer
    // whose folder cannot be opened (a container's root, whose layers are the host's).
    std::optional<std::vector<DiskPath>> disk_paths(int fd, bool with_layers = true) const;

private:
    std::optional<std::vector<DiskPath>> disk_paths_at(int fd, bool with_layers, int depth) const;
    std::vector<MountLine> lines_;
};

}  // namespace velkor
