#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/module.h"
#include "velkor/common/run_files.h"
#include "velkor/common/shown.h"
#include "velkor/v180/numkit.h"
#include "velkor/v180/numkit/draw_module.h"

namespace velkor::v180::numkit {

namespace {

constexpr int kBins = 255;

// The least and the greatest of `values` (not empty) as std::min_element and std::max_element
// find them, in one pass over a weight's values rather than two.
std::pair<double, double> value_range(std::span<const double> values) {
    double least = values[0], greatest = values[0];
    for (const double v : values.subspan(1)) {
        if (v < least) least = v;
        if (greatest < v) greatest = v;
    }
    return {least, greatest};
}

// Equal-width bins over [lo, hi], the last one closed; a single value gets a unit-wide range.
std::vector<int64_t> histogram(const std::vector<double>& values, double& lo, double& hi) {
    std::tie(lo, hi) = value_range(values);
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    std::vector<int64_t> counts(kBins, 0);
    const double width = (hi - lo) / kBins;
    for (double v : values) {
        auto bin = static_cast<int64_t>((v - lo) / width);
        counts[std::clamp<int64_t>(bin, 0, kBins - 1)]++;
    }
    return counts;
}

// Loaded on first use, once per process, and kept.
VelkorDrawHistogram draw_function() {
    static const ModuleFunction loaded = load_module_function(kVelkorDrawModule, "velkor_draw_histogram");
    if (!loaded.address)
        error("SAVE_HIST draws with the module {}, which cannot be loaded: {}", kVelkorDrawModule, loaded.why);
    return reinterpret_cast<VelkorDrawHistogram>(loaded.address);
}

// Why the drawing module has no image, as the error says it.
std::string draw_fault_reason(VelkorDrawFault fault, const VelkorDrawing& drawing) {
    switch (fault) {
    case kVelkorDrawNoMemory: return "out of memory";
    // A font of no file's kind (a socket, which cannot even be opened, a FIFO) is said by its kind.
    case kVelkorDrawFontUnread:
        return fmt::format("SAVE_HIST draws its labels with the font {}, which cannot be read: {}", drawing.font,
                           input_file_fault(drawing.font, {}).value_or(std::strerror(drawing.error)));
    case kVelkorDrawFontInvalid:
        if (const auto kind = input_file_fault(drawing.font, {}))
            return fmt::format("SAVE_HIST draws its labels with the font {}, which cannot be read: {}", drawing.font, *kind);
        return fmt::format("SAVE_HIST draws its labels with the font {}, which holds no font it can draw", drawing.font);
    default: return fmt::format("a drawing library refused it (status {})", drawing.error);
    }
}

}  // namespace

void ready_drawing() { draw_function(); }

std::string histgram_path(const std::string& weight_name, const std::string& dir_name) {
    // Every byte but [A-Za-z0-9_] becomes '_'.
    std::string file_name = weight_name;
    for (char& c : file_name) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!safe) c = '_';
    }
    return (std::filesystem::path(dir_name) / file_name).string() + ".jpg";
}

void save_histgram(std::span<const double> value, const std::string& weight_name, const std::vector<double>& min_max,
                   const std::string& dir_name) {
    double lower, upper;
    if (!min_max.empty()) {
        if (min_max.size() < 2)
            error("WEIGHT_MIN_MAX of {} needs a minimum and a maximum", shown(weight_name));
        lower = min_max[0];
        upper = min_max[1];
    } else {
        if (value.empty()) error("weight {} has no values to draw", model_name(weight_name));
        std::tie(lower, upper) = value_range(value);
    }
    std::vector<double> plotted;
    plotted.reserve(value.size());
    for (double v : value) plotted.push_back(std::min(std::max(v, lower), upper));
    double lo = 0, hi = 1;
    const auto counts = plotted.empty() ? std::vector<int64_t>(kBins, 0) : histogram(plotted, lo, hi);
    const int64_t tallest = std::max<int64_t>(1, *std::max_element(counts.begin(), counts.end()));

    const VelkorHistogram drawn{counts.data(), kBins, lo, hi, lower, upper, tallest, weight_name.c_str()};
    const std::string path = histgram_path(weight_name, dir_name);
    const std::string what = fmt::format("the SAVE_HIST histogram of {}", model_name(weight_name));
    const OutputPlace place = check_output_path(config(), path, what);
    VelkorDrawing drawing{};
    if (const VelkorDrawFault fault = draw_function()(&drawn, &drawing))
        error("the histogram of {} could not be drawn: {}", model_name(weight_name), draw_fault_reason(fault, drawing));
    const std::unique_ptr<unsigned char, void (*)(void*)> jpeg(drawing.jpeg, std::free);
    const std::string bytes(reinterpret_cast<const char*>(jpeg.get()), drawing.size);
    write_file_atomic(place, bytes);
}

}  // namespace velkor::v180::numkit
