// The paths on disk of folders reached through mounts the test makes, in a mount namespace of its
// own: a bind's folders lie at their path within the file system, whatever the bind's point and
// names hold (a space, a tab, a backslash, escaped in the table); an overlay's folder lies at that
// path in each of its layers too; without /proc nothing is told. Each look reads the table anew:
// the tests of one process make mounts whose ids those gone before had.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/mounts.h"
#include "velkor/common/mount_table.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::vector<DiskPath>> disk_paths_of(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto paths = MountTable::read(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)).disk_paths(fd);
    ::close(fd);
    return paths;
}

// "device path" of each.
std::vector<std::string> listed(const std::optional<std::vector<DiskPath>>& paths) {
    std::vector<std::string> lines;
    if (paths)
        for (const DiskPath& path : *paths) lines.push_back(path.device + " " + path.path);
    return lines;
}

TEST(MountTable, ABindsFoldersLieAtTheirPathWithinTheFileSystem) {
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    TempDir dir;
    const fs::path shown = dir / "a b\\c\td", point = dir / "at b\\e\tf";
    fs::create_directories(shown / "in");
    fs::create_directories(point);
    fs::create_directories(dir / "t");
    const TestMount bind("mount --bind '" + shown.string() + "' '" + point.string() + "'", point);
    ASSERT_TRUE(bind.made()) << bind.why();
    const TestMount other("mount -t tmpfs tmpfs '" + (dir / "t").string() + "'", dir / "t");
    ASSERT_TRUE(other.made()) << other.why();

    const std::vector<std::string> direct = listed(disk_paths_of(shown / "in"));
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_TRUE(direct[0].ends_with("/a b\\c\td/in")) << direct[0];
    EXPECT_EQ(listed(disk_paths_of(point / "in")), direct);
    EXPECT_EQ(listed(disk_paths_of(point)), listed(disk_paths_of(shown)));
    // The root of a file system of its own.
    const std::vector<std::string> root = listed(disk_paths_of(dir / "t"));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_TRUE(root[0].ends_with(" /")) << root[0];
    EXPECT_NE(root[0].substr(0, root[0].find(' ')), direct[0].substr(0, direct[0].find(' ')));
}

TEST(MountTable, AnOverlaysFolderLiesAtItsPathInEachLayer) {
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    TempDir dir;
    for (const char* sub : {"U", "W", "M", "L:1/sub", "L 2"}) fs::create_directories(dir / sub);
    const std::string at = dir.path().string();
    const TestMount overlay("mount -t overlay overlay -o 'lowerdir=" + at + "/L\\:1:" + at + "/L 2,upperdir=" + at + "/U,workdir=" + at +
                                "/W' '" + at + "/M'",
                            dir / "M");
    ASSERT_TRUE(overlay.made()) << overlay.why();
    std::vector<std::string> paths = listed(disk_paths_of(dir / "M/sub"));
    ASSERT_EQ(paths.size(), 4u) << ::testing::PrintToString(paths);
    EXPECT_TRUE(paths[0].ends_with(" /sub")) << paths[0];
    // Each layer's, whether the folder is there yet (the upper one has none) or not.
    std::vector<std::string> layers = {listed(disk_paths_of(dir / "U"))[0] + "/sub", listed(disk_paths_of(dir / "L:1/sub"))[0],
                                       listed(disk_paths_of(dir / "L 2"))[0] + "/sub"};
    paths.erase(paths.begin());
    std::sort(paths.begin(), paths.end());
    std::sort(layers.begin(), layers.end());
    EXPECT_EQ(paths, layers);
}

TEST(MountTable, WithoutProcNothingIsTold) {
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    TempDir dir;
    ASSERT_EQ(listed(disk_paths_of(dir.path())).size(), 1u);
    const TestMount empty("mount -t tmpfs tmpfs /proc", "/proc");
    ASSERT_TRUE(empty.made()) << empty.why();
    EXPECT_FALSE(disk_paths_of(dir.path()).has_value());
}

}  // namespace
}  // namespace velkor::testing
