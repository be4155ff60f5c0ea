// The drawing module: weight histograms drawn and encoded as JPEG images, with the drawing and
// image libraries linked here alone.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cairo.h>
#include <fmt/format.h>
#include <jpeglib.h>

#include "velkor/v180/numkit/draw_module.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// The surface as a JPEG image in a buffer of malloc.
void encode_jpeg(cairo_surface_t* surface, unsigned char** out, size_t* out_size) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);

    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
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
    jpeg_destroy_compress(&cinfo);
    *out = buffer;
    *out_size = size;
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

void draw(const VelkorHistogram& h, unsigned char** jpeg, size_t* size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    const double left = 80, right = kWidth - 30, top = 50, bottom = kHeight - 70;
    cairo_set_source_rgb(cr, 0.12, 0.47, 0.71);
    const double bar = (right - left) / h.bins;
    for (int i = 0; i < h.bins; ++i) {
        const double height = (bottom - top) * static_cast<double>(h.counts[i]) / static_cast<double>(h.tallest);
        cairo_rectangle(cr, left + i * bar, bottom - height, bar, height);
    }
    cairo_fill(cr);

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    cairo_stroke(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    centred_text(cr, fmt::format("{:.6g}", h.lo), left, bottom + 15, 11);
    centred_text(cr, fmt::format("{:.6g}", h.hi), right, bottom + 15, 11);
    centred_text(cr, std::to_string(h.tallest), left - 30, top, 11);
    centred_text(cr, fmt::format("Value (min: {:.6f}, max: {:.6f})", h.lower, h.upper), (left + right) / 2, kHeight - 25, 14);
    centred_text(cr, "Frequency", 25, (top + bottom) / 2, 14, true);
    centred_text(cr, h.title, (left + right) / 2, 25, 16);

    try {
        encode_jpeg(surface, jpeg, size);
    } catch (...) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        throw;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// The errno of a process that cannot open two files at once, or 0. The fonts' configuration is
// read at the first text drawn, a folder and a file of it open together: with one descriptor
// free it would be read in part, silently, and the text drawn in other fonts.
int two_descriptors_fault() {
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (first < 0) return errno;
    const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = second < 0 ? errno : 0;
    if (second >= 0) ::close(second);
    ::close(first);
    return err;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int velkor_draw_histogram(const VelkorHistogram* histogram,
                                                                           unsigned char** jpeg, size_t* size) {
    static std::atomic<bool> drawn_before{false};
    if (!drawn_before)
        if (const int err = two_descriptors_fault()) return err;
    // No exception crosses into the loader.
    try {
        draw(*histogram, jpeg, size);
        drawn_before = true;
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return -1;
    }
}
