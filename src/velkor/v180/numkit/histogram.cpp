#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <cairo.h>
#include <fmt/format.h>
#include <jpeglib.h>

#include "velkor/common/error.h"
#include "velkor/common/run_files.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::numkit {

namespace {

constexpr int kBins = 255;
constexpr int kWidth = 800;
constexpr int kHeight = 600;

// Equal-width bins over [lo, hi], the last one closed; a single value gets a unit-wide range.
std::vector<int64_t> histogram(const std::vector<double>& values, double& lo, double& hi) {
    lo = *std::min_element(values.begin(), values.end());
    hi = *std::max_element(values.begin(), values.end());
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

std::string encode_jpeg(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);

    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(kWidth * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const auto* pixels = reinterpret_cast<const uint32_t*>(data + cinfo.next_scanline * stride);
        for (int x = 0; x < kWidth; ++x) {
            row[x * 3] = (pixels[x] >> 16) & 0xff;
            row[x * 3 + 1] = (pixels[x] >> 8) & 0xff;
            row[x * 3 + 2] = pixels[x] & 0xff;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string bytes(reinterpret_cast<char*>(out), out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

void centred_text(cairo_t* cr, const std::string& text, double x, double y, double size, bool vertical = false) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    if (vertical) cairo_rotate(cr, -M_PI / 2);
    cairo_move_to(cr, -ext.width / 2 - ext.x_bearing, -ext.height / 2 - ext.y_bearing);
    cairo_show_text(cr, text.c_str());
    cairo_restore(cr);
}

}  // namespace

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
            error("WEIGHT_MIN_MAX of {} needs a minimum and a maximum", weight_name);
        lower = min_max[0];
        upper = min_max[1];
    } else {
        if (value.empty()) error("weight {} has no values to draw", weight_name);
        lower = *std::min_element(value.begin(), value.end());
        upper = *std::max_element(value.begin(), value.end());
    }
    if (!dir_name.empty() && !std::filesystem::is_directory(dir_name))
        error("SAVE_HIST_DIR {} does not exist", dir_name);

    std::vector<double> plotted;
    plotted.reserve(value.size());
    for (double v : value) plotted.push_back(std::min(std::max(v, lower), upper));
    double lo = 0, hi = 1;
    const auto counts = plotted.empty() ? std::vector<int64_t>(kBins, 0) : histogram(plotted, lo, hi);
    const int64_t tallest = std::max<int64_t>(1, *std::max_element(counts.begin(), counts.end()));

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    const double left = 80, right = kWidth - 30, top = 50, bottom = kHeight - 70;
    cairo_set_source_rgb(cr, 0.12, 0.47, 0.71);
    const double bar = (right - left) / kBins;
    for (int i = 0; i < kBins; ++i) {
        const double h = (bottom - top) * static_cast<double>(counts[i]) / static_cast<double>(tallest);
        cairo_rectangle(cr, left + i * bar, bottom - h, bar, h);
    }
    cairo_fill(cr);

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    cairo_stroke(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    centred_text(cr, fmt::format("{:.6g}", lo), left, bottom + 15, 11);
    centred_text(cr, fmt::format("{:.6g}", hi), right, bottom + 15, 11);
    centred_text(cr, std::to_string(tallest), left - 30, top, 11);
    centred_text(cr, fmt::format("Value (min: {:.6f}, max: {:.6f})", lower, upper), (left + right) / 2, kHeight - 25, 14);
    centred_text(cr, "Frequency", 25, (top + bottom) / 2, 14, true);
    centred_text(cr, weight_name, (left + right) / 2, 25, 16);

    std::string bytes;
    try {
        bytes = encode_jpeg(surface);
    } catch (...) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        throw;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    const std::string path = histgram_path(weight_name, dir_name);
    check_output_path(config(), path, fmt::format("the SAVE_HIST histogram of {}", weight_name));
    write_file_atomic(path, bytes);
}

}  // namespace velkor::v180::numkit
