#include "velkor/common/mount_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor {

namespace {

// A field with the kernel's escapes ("\040" for a space, "\134" for a backslash) undone.
std::string mount_field(std::string_view field) {
    std::string text;
    text.reserve(field.size());
    for (size_t at = 0; at < field.size(); ++at) {
        const auto octal = [&](size_t i) { return i < field.size() && field[i] >= '0' && field[i] <= '7'; };
        if (field[at] == '\\' && octal(at + 1) && octal(at + 2) && octal(at + 3)) {
            text += static_cast<char>((field[at + 1] - '0') << 6 | (field[at + 2] - '0') << 3 | (field[at + 3] - '0'));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

std::vector<std::string_view> split_at(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    for (size_t from = 0; from <= line.size();) {
        const size_t end = std::min(line.find(separator, from), line.size());
        fields.push_back(line.substr(from, end - from));
        from = end + 1;
    }
    return fields;
}

// The mount of a line: `id parent major:minor root point options [optional fields] - type
// source super-options`; false for a line of another shape.
bool parse_mount(std::string_view line, MountLine& mount) {
    const std::vector<std::string_view> fields = split_at(line, ' ');
    if (fields.size() < 10) return false;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash < 4) return false;
    mount.id = 0;
    for (const char c : fields[0]) {
        if (c < '0' || c > '9') return false;
        mount.id = mount.id * 10 + static_cast<uint64_t>(c - '0');
    }
    mount.device = std::string(fields[2]);
    mount.root = mount_field(fields[3]);
    mount.point = mount_field(fields[4]);
    mount.type = mount_field(dash[1]);
    mount.options = std::string(dash[3]);
    return true;
}

// The lines of the table open at `fd`; none where it cannot be read.
std::vector<MountLine> read_lines(int fd) {
    std::vector<MountLine> table;
    if (fd < 0) return table;
    // Read on to its end: the kernel writes the table a page or so at a time.
    std::string text(size_t{1} << 14, '\0');
    size_t have = 0;
    for (ssize_t n; (n = ::read(fd, text.data() + have, text.size() - have)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            have = 0;
            break;
        }
        have += static_cast<size_t>(n);
        if (have == text.size()) text.resize(2 * text.size());
    }
    text.resize(have);
    ::close(fd);
    for (const std::string_view line : split_at(text, '\n')) {
        MountLine mount;
        if (parse_mount(line, mount)) table.push_back(std::move(mount));
    }
    return table;
}

// The folders of a layer's option as the overlay reads them: each backslash takes the character
// after it as it is ("\,", "\:", "\\"), and a trailing one goes; with `split` (lowerdir), each ":"
// not so taken sets two folders apart, and "::" the data-only layers, which gives none.
void overlay_folders(std::string_view value, bool split, std::vector<std::string>& layers) {
    std::string folder;
    for (size_t at = 0; at < value.size(); ++at) {
        if (split && value[at] == ':') {
            if (!folder.empty()) layers.push_back(std::move(folder));
            folder.clear();
            continue;
        }
        if (value[at] == '\\') ++at;
        if (at < value.size()) folder += value[at];
    }
    if (!split || !folder.empty()) layers.push_back(std::move(folder));
}

// The folders of an overlay's layers, in the order of its options ("lowerdir=/l1:/l2,
// upperdir=/u,..."), as the overlay reads them: the table shows each option as it was given, a
// backslash and all ("\:" in a lower folder's name, "\," in any). A lower folder given alone
// (lowerdir+, datadir+) is taken as it stands. False where one is not an absolute path, which the
// process could not open as the kernel did.
bool overlay_layers(const std::string& options, std::vector<std::string>& layers) {
    for (const std::string_view option : split_at(options, ',')) {
        const size_t equals = option.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = option.substr(0, equals);
        const std::string value = mount_field(option.substr(equals + 1));
        if (key == "lowerdir+" || key == "datadir+") {
            layers.push_back(value);
        } else if (key == "upperdir" || key == "lowerdir") {
            overlay_folders(value, key == "lowerdir", layers);
        }
    }
    return std::all_of(layers.begin(), layers.end(), [](const std::string& layer) { return layer.starts_with('/'); });
}

// Overlays stacked deeper than this are not followed: the table cannot tell.
constexpr int kDeepestLayer = 8;

}  // namespace

MountTable MountTable::read(int fd) {
    MountTable table;
    table.lines_ = read_lines(fd);
    return table;
}

std::optional<std::vector<DiskPath>> MountTable::disk_paths_at(int fd, bool with_layers, int depth) const {
    struct statx status {};
    if (depth > kDeepestLayer || ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || !(status.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    // On the heap: layers of layers recurse, and a stack may be as small as 24 KiB.
    std::string link(PATH_MAX, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size() || link[0] != '/') return std::nullopt;
    const std::string_view seen(link.data(), static_cast<size_t>(n));
    const auto mount =
        std::find_if(lines_.begin(), lines_.end(), [&](const MountLine& line) { return line.id == status.stx_mnt_id; });
    if (mount == lines_.end()) return std::nullopt;
    // The path below the mount's point, "" at the point itself.
    std::string_view below;
    if (mount->point == "/") below = seen == "/" ? std::string_view() : seen;
    else if (seen == mount->point) below = {};
    else if (seen.starts_with(mount->point) && seen[mount->point.size()] == '/') below = seen.substr(mount->point.size());
    else return std::nullopt;
    // Empty at the root of the file system.
    const std::string within = (mount->root == "/" ? std::string() : mount->root) + std::string(below);
    const auto rooted = [](std::string path) { return path.empty() ? std::string("/") : path; };
    std::vector<DiskPath> paths = {{mount->device, rooted(within)}};
    if (!with_layers || mount->type != "overlay") return paths;
    std::vector<std::string> layers;
    if (!overlay_layers(mount->options, layers)) return std::nullopt;
    for (const std::string& layer : layers) {
        const int at = ::open(layer.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at < 0) return std::nullopt;
        const auto under = disk_paths_at(at, true, depth + 1);
        ::close(at);
        if (!under) return std::nullopt;
        // The file the overlay shows at `within` lies, if anywhere, at `within` in each layer.
        for (const DiskPath& place : *under)
            paths.push_back({place.device, rooted((place.path == "/" ? std::string() : place.path) + within)});
    }
    return paths;
}

std::optional<std::vector<DiskPath>> MountTable::disk_paths(int fd, bool with_layers) const {
    return disk_paths_at(fd, with_layers, 0);
}

}  // namespace velkor
