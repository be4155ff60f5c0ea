// The drawing module: weight histograms drawn and encoded as JPEG images, with the drawing, font
// and image libraries linked here alone. The labels' glyphs come from one font file, opened by its
// path with FreeType and laid on the image here: no font service takes part, nor a cache of one,
// so a histogram is the same bytes wherever that font file and these libraries are the same.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include <jpeglib.h>
#include <jerror.h>

#include "velkor/common/own_stack.h"
#include "velkor/v180/numkit/draw_module.h"

#ifndef VELKOR_DRAW_FONT
#error "VELKOR_DRAW_FONT names the font file of the labels"
#endif

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
// Larger than any text font; a bound on what a broken file would have read.
constexpr off_t kMaxFontBytes = off_t{64} << 20;

// Why a drawing stops; thrown inside the module only.
struct Stop {
    VelkorDrawFault fault;
    int error = 0;
};

void check(cairo_status_t status) {
    if (status != CAIRO_STATUS_SUCCESS)
        throw Stop{status == CAIRO_STATUS_NO_MEMORY ? kVelkorDrawNoMemory : kVelkorDrawRefused, status};
}

// The font file's bytes, read whole: FreeType then holds no descriptor.
std::vector<unsigned char> read_font_file() {
    // Not blocked by a FIFO put in the font's place.
    const int fd = ::open(VELKOR_DRAW_FONT, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw Stop{kVelkorDrawFontUnread, errno};
    const struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw Stop{kVelkorDrawFontUnread, errno};
    if (S_ISDIR(info.st_mode)) throw Stop{kVelkorDrawFontUnread, EISDIR};
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxFontBytes) throw Stop{kVelkorDrawFontInvalid};
    std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
    size_t read = 0;
    while (read < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + read, bytes.size() - read);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Stop{kVelkorDrawFontUnread, errno};
        if (got == 0) break;
        read += static_cast<size_t>(got);
    }
    bytes.resize(read);
    return bytes;
}

// FreeType's library and the font's face, for one drawing. FreeType allocates through this
// object, which notes an allocation that failed: some of its calls (adding its modules) go on
// without what they could not allocate and say nothing.
class Font {
public:
    Font() : bytes_(read_font_file()) {
        FT_Library library = nullptr;
        check(FT_New_Library(&memory_, &library));
        library_.reset(library);
        // Without FT_Set_Default_Properties: no environment variable changes how glyphs are drawn.
        FT_Add_Default_Modules(library);
        check(FT_Err_Ok);  // a module left out for want of memory
        FT_Face face = nullptr;
        check(FT_New_Memory_Face(library, bytes_.data(), static_cast<FT_Long>(bytes_.size()), 0, &face));
        face_.reset(face);
    }

    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    FT_Face face() const { return face_.get(); }

    // A FreeType status: out of memory when any allocation failed, else a fault of the font.
    void check(FT_Error status) const {
        if (allocation_failed_ || FT_ERROR_BASE(status) == FT_Err_Out_Of_Memory) throw Stop{kVelkorDrawNoMemory};
        if (status != FT_Err_Ok) throw Stop{kVelkorDrawFontInvalid, status};
    }

private:
    static void* allocate(FT_Memory memory, long size) { return noted(memory, std::malloc(static_cast<size_t>(size))); }
    static void release(FT_Memory, void* block) { std::free(block); }
    static void* reallocate(FT_Memory memory, long, long size, void* block) {
        return noted(memory, std::realloc(block, static_cast<size_t>(size)));
    }
    static void* noted(FT_Memory memory, void* block) {
        if (!block) static_cast<Font*>(memory->user)->allocation_failed_ = true;
        return block;
    }

    std::vector<unsigned char> bytes_;  // FreeType reads the face from these until it is done
    bool allocation_failed_ = false;
    FT_MemoryRec_ memory_{this, allocate, release, reallocate};
    std::unique_ptr<FT_LibraryRec_, FT_Error (*)(FT_Library)> library_{nullptr, FT_Done_Library};
    std::unique_ptr<FT_FaceRec_, FT_Error (*)(FT_Face)> face_{nullptr, FT_Done_Face};
};

// The code points of UTF-8 text; a byte that starts no valid sequence stands for U+FFFD.
std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> points;
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        bool valid = length > 0 && at + length <= text.size();
        for (size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            valid = (next >> 6) == 0x2;
            point = (point << 6) | (next & 0x3f);
        }
        constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && point >= kLeast[length] && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff);
        points.push_back(valid ? point : U'\ufffd');
        at += valid ? length : 1;
    }
    return points;
}

// One glyph as FreeType renders it: its coverage rows, placed from the pen on the baseline.
struct Glyph {
    int left = 0, top = 0;  // from the pen to the first column, and up to the first row
    int width = 0, rows = 0;
    int advance = 0;
    std::vector<unsigned char> coverage;  // rows of `width`
};

// Black text laid on the image, each glyph's coverage blended over what is drawn there.
class Lettering {
public:
    Lettering(const Font& font, unsigned char* pixels, int stride) : font_(font), pixels_(pixels), stride_(stride) {}

    // `text` of `size` pixels with its ink centred on (x, y); vertical reads upwards.
    void draw(const std::string& text, double x, double y, int size, bool vertical = false) {
        font_.check(FT_Set_Pixel_Sizes(font_.face(), 0, static_cast<FT_UInt>(size)));
        std::vector<std::pair<int, const Glyph*>> line;  // pen position and glyph
        int pen = 0, x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        for (const char32_t point : code_points(text)) {
            const Glyph& g = glyph(size, FT_Get_Char_Index(font_.face(), point));
            if (g.width > 0 && g.rows > 0) {
                const bool first = line.empty();
                x0 = first ? pen + g.left : std::min(x0, pen + g.left);
                x1 = first ? pen + g.left + g.width : std::max(x1, pen + g.left + g.width);
                y0 = first ? -g.top : std::min(y0, -g.top);
                y1 = first ? g.rows - g.top : std::max(y1, g.rows - g.top);
                line.emplace_back(pen, &g);
            }
            pen += g.advance;
        }
        const int width = x1 - x0, height = y1 - y0;
        // The ink box's first pixel on the image.
        const int left = rounded(x - (vertical ? height : width) / 2.0);
        const int top = rounded(y - (vertical ? width : height) / 2.0);
        for (const auto& [at, g] : line)
            for (int row = 0; row < g->rows; ++row)
                for (int column = 0; column < g->width; ++column) {
                    const int u = at + g->left + column - x0, v = row - g->top - y0;
                    const unsigned char coverage = g->coverage[static_cast<size_t>(row) * g->width + column];
                    if (vertical)
                        blend(left + v, top + width - 1 - u, coverage);
                    else
                        blend(left + u, top + v, coverage);
                }
    }

private:
    static int rounded(double v) { return static_cast<int>(std::floor(v + 0.5)); }

    const Glyph& glyph(int size, FT_UInt index) {
        const auto found = glyphs_.find({size, index});
        if (found != glyphs_.end()) return found->second;
        // Outlines only, rendered in 256 levels of grey, never a bitmap of the file's. Hinted by
        // FreeType's own light hinter, not the font's bytecode: FreeType's interpreter runs on a
        // context it could not allocate, and crashes, where the light hinter fails cleanly.
        font_.check(FT_Load_Glyph(font_.face(), index, FT_LOAD_RENDER | FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT));
        const FT_GlyphSlot slot = font_.face()->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        Glyph g;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        if (bitmap.width > 0 && bitmap.rows > 0) {
            if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.num_grays != 256) throw Stop{kVelkorDrawFontInvalid};
            g.width = static_cast<int>(bitmap.width);
            g.rows = static_cast<int>(bitmap.rows);
            g.coverage.resize(static_cast<size_t>(g.width) * g.rows);
            const int pitch = bitmap.pitch < 0 ? -bitmap.pitch : bitmap.pitch;
            for (int row = 0; row < g.rows; ++row) {
                // A negative pitch stores the rows bottom up.
                const unsigned char* from = bitmap.buffer + static_cast<size_t>(bitmap.pitch < 0 ? g.rows - 1 - row : row) * pitch;
                std::copy(from, from + g.width, g.coverage.begin() + static_cast<ptrdiff_t>(row) * g.width);
            }
        }
        return glyphs_.emplace(std::make_pair(size, index), std::move(g)).first->second;
    }

    // Black over the pixel at (x, y) with `coverage`, as the drawing library blends.
    void blend(int x, int y, unsigned char coverage) {
        if (coverage == 0 || x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
        auto* pixel = reinterpret_cast<uint32_t*>(pixels_ + static_cast<ptrdiff_t>(y) * stride_) + x;
        const uint32_t kept = 255u - coverage;
        uint32_t blended = *pixel & 0xff000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t t = ((*pixel >> shift) & 0xffu) * kept + 128;
            blended |= (((t >> 8) + t) >> 8) << shift;
        }
        *pixel = blended;
    }

    const Font& font_;
    unsigned char* pixels_;
    int stride_;
    std::map<std::pair<int, FT_UInt>, Glyph> glyphs_;
};

// libjpeg's errors come back to `compress` by a jump: its own handler prints and exits.
struct JpegErrors {
    jpeg_error_mgr pub;  // first: libjpeg hands its address back
    std::jmp_buf back;
};

[[noreturn]] void jpeg_stop(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->back, 1); }
void jpeg_silent(j_common_ptr) {}

// The compressed bytes, in a buffer of malloc that grows as libjpeg fills it.
struct JpegSink {
    jpeg_destination_mgr pub;  // first
    unsigned char* buffer;
    size_t capacity;
};

void sink_start(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
    sink->capacity = size_t{64} << 10;
    sink->buffer = static_cast<unsigned char*>(std::malloc(sink->capacity));
    if (!sink->buffer) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    sink->pub.next_output_byte = sink->buffer;
    sink->pub.free_in_buffer = sink->capacity;
}

boolean sink_grow(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
    auto* grown = static_cast<unsigned char*>(std::realloc(sink->buffer, sink->capacity * 2));
    if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    sink->buffer = grown;
    sink->pub.next_output_byte = grown + sink->capacity;
    sink->pub.free_in_buffer = sink->capacity;
    sink->capacity *= 2;
    return TRUE;
}

void sink_end(j_compress_ptr) {}

// What one compression works on, outside the frame that libjpeg's errors jump back to.
struct JpegJob {
    jpeg_compress_struct cinfo;
    JpegErrors errors;
    JpegSink sink;
};

// The surface's pixels compressed, or false when libjpeg failed. Nothing here has a destructor for
// the jump to skip; `row` holds one row of RGB.
bool compress(JpegJob& job, const unsigned char* pixels, int stride, unsigned char* row) {
    if (setjmp(job.errors.back)) return false;
    jpeg_create_compress(&job.cinfo);
    job.sink.pub.init_destination = sink_start;
    job.sink.pub.empty_output_buffer = sink_grow;
    job.sink.pub.term_destination = sink_end;
    job.cinfo.dest = &job.sink.pub;
    job.cinfo.image_width = kWidth;
    job.cinfo.image_height = kHeight;
    job.cinfo.input_components = 3;
    job.cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&job.cinfo);
    jpeg_set_quality(&job.cinfo, 90, TRUE);
    jpeg_start_compress(&job.cinfo, TRUE);
    while (job.cinfo.next_scanline < job.cinfo.image_height) {
        const auto* line = reinterpret_cast<const uint32_t*>(pixels + static_cast<ptrdiff_t>(job.cinfo.next_scanline) * stride);
        for (int x = 0; x < kWidth; ++x) {
            row[x * 3] = (line[x] >> 16) & 0xff;
            row[x * 3 + 1] = (line[x] >> 8) & 0xff;
            row[x * 3 + 2] = line[x] & 0xff;
        }
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&job.cinfo, rows, 1);
    }
    jpeg_finish_compress(&job.cinfo);
    return true;
}

// The pixels as a JPEG image in `drawing`.
void encode_jpeg(const unsigned char* pixels, int stride, VelkorDrawing& drawing) {
    std::vector<unsigned char> row(kWidth * 3);
    JpegJob job{};
    job.cinfo.err = jpeg_std_error(&job.errors.pub);
    job.errors.pub.error_exit = jpeg_stop;
    job.errors.pub.output_message = jpeg_silent;
    const bool compressed = compress(job, pixels, stride, row.data());
    const int code = job.errors.pub.msg_code;
    jpeg_destroy_compress(&job.cinfo);
    if (!compressed) {
        std::free(job.sink.buffer);
        throw Stop{code == JERR_OUT_OF_MEMORY ? kVelkorDrawNoMemory : kVelkorDrawRefused, code};
    }
    drawing.jpeg = job.sink.buffer;
    drawing.size = job.sink.capacity - job.sink.pub.free_in_buffer;
}

void draw(const VelkorHistogram& h, VelkorDrawing& drawing) {
    Font font;
    const std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight), cairo_surface_destroy);
    check(cairo_surface_status(surface.get()));
    const std::unique_ptr<cairo_t, void (*)(cairo_t*)> context(cairo_create(surface.get()), cairo_destroy);
    cairo_t* cr = context.get();
    check(cairo_status(cr));
    cairo_set_source_rgb(cr, 1, 1, 1);
    check(cairo_status(cr));
    cairo_paint(cr);
    check(cairo_status(cr));

    const double left = 80, right = kWidth - 30, top = 50, bottom = kHeight - 70;
    cairo_set_source_rgb(cr, 0.12, 0.47, 0.71);
    check(cairo_status(cr));
    const double bar = (right - left) / h.bins;
    for (int i = 0; i < h.bins; ++i) {
        const double height = (bottom - top) * static_cast<double>(h.counts[i]) / static_cast<double>(h.tallest);
        cairo_rectangle(cr, left + i * bar, bottom - height, bar, height);
        check(cairo_status(cr));
    }
    cairo_fill(cr);
    check(cairo_status(cr));

    cairo_set_source_rgb(cr, 0, 0, 0);
    check(cairo_status(cr));
    cairo_set_line_width(cr, 1);
    check(cairo_status(cr));
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    check(cairo_status(cr));
    cairo_stroke(cr);
    check(cairo_status(cr));
    cairo_surface_flush(surface.get());
    check(cairo_surface_status(surface.get()));

    unsigned char* pixels = cairo_image_surface_get_data(surface.get());
    if (!pixels) throw Stop{kVelkorDrawRefused};
    const int stride = cairo_image_surface_get_stride(surface.get());
    Lettering lettering(font, pixels, stride);
    lettering.draw(fmt::format("{:.6g}", h.lo), left, bottom + 15, 11);
    lettering.draw(fmt::format("{:.6g}", h.hi), right, bottom + 15, 11);
    lettering.draw(std::to_string(h.tallest), left - 30, top, 11);
    lettering.draw(fmt::format("Value (min: {:.6f}, max: {:.6f})", h.lower, h.upper), (left + right) / 2, kHeight - 25, 14);
    lettering.draw("Frequency", 25, (top + bottom) / 2, 14, true);
    lettering.draw(h.title, (left + right) / 2, 25, 16);
    encode_jpeg(pixels, stride, drawing);
}

// FreeType's rasteriser and the compositing library keep buffers of tens of KB on the stack: the
// drawing runs on a stack of its own, whatever stack the caller was given.
constexpr size_t kDrawingStack = size_t{1} << 20;

struct DrawJob {
    const VelkorHistogram* histogram;
    VelkorDrawing* drawing;
    VelkorDrawFault fault = kVelkorDrawRefused;
};

void run_job(DrawJob& job) noexcept {
    // No exception crosses into the loader.
    try {
        draw(*job.histogram, *job.drawing);
        job.fault = kVelkorDrawDone;
    } catch (const Stop& stop) {
        job.drawing->error = stop.error;
        job.fault = stop.fault;
    } catch (const std::bad_alloc&) {
        job.fault = kVelkorDrawNoMemory;
    } catch (...) {
        job.fault = kVelkorDrawRefused;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) VelkorDrawFault velkor_draw_histogram(const VelkorHistogram* histogram,
                                                                                       VelkorDrawing* drawing) {
    *drawing = VelkorDrawing{nullptr, 0, 0, VELKOR_DRAW_FONT};
    DrawJob job{histogram, drawing};
    auto work = [&job]() noexcept { run_job(job); };
    if (const int fault = velkor::run_on_own_stack(kDrawingStack, work)) {
        drawing->error = fault;
        return fault == ENOMEM ? kVelkorDrawNoMemory : kVelkorDrawRefused;
    }
    return job.fault;
}
