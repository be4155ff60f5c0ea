// Weight histograms as `run` draws them: the labels come from the font file alone, whatever the
// font service's configuration and caches hold, and no run writes a cache; memory that runs out
// and a font file that cannot be read stop the run with one error naming the histogram, and
// nothing is put in place.
#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "chain_model.h"
#include "example_model.h"
#include "support/cli.h"
#include "velkor/common/fileio.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

// The bundled example, drawing its one histogram into hist/pointwise_weights.jpg.
void write_histogram_example(const TempDir& dir) {
    examples::write_example_model(dir.path());
    dir.write("hist.yaml",
              "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
              "OUTPUT_OPS: [pointwise]\nOUTPUT_TYPE: c_code\nOUTPUT_FILE: example_model.c\nSAVE_HIST: true\n"
              "SAVE_HIST_DIR: hist\n");
    fs::create_directory(dir / "hist");
}

// A JPEG image in grey levels, row after row.
struct GreyImage {
    int width = 0, height = 0;
    std::vector<unsigned char> grey;
};

struct GreyDecoding {
    jpeg_decompress_struct cinfo;
    struct {
        jpeg_error_mgr pub;  // first: libjpeg hands its address back
        std::jmp_buf back;
    } errors;
};

// libjpeg's errors jump back into it: nothing there has a destructor to skip.
bool decode_grey_into(GreyDecoding& decoding, const std::string& jpeg, GreyImage& image) {
    if (setjmp(decoding.errors.back)) return false;
    jpeg_create_decompress(&decoding.cinfo);
    jpeg_mem_src(&decoding.cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&decoding.cinfo, TRUE);
    decoding.cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&decoding.cinfo);
    image.width = static_cast<int>(decoding.cinfo.output_width);
    image.height = static_cast<int>(decoding.cinfo.output_height);
    image.grey.resize(static_cast<size_t>(image.width) * image.height);
    while (decoding.cinfo.output_scanline < decoding.cinfo.output_height) {
        JSAMPROW row = image.grey.data() + static_cast<size_t>(decoding.cinfo.output_scanline) * image.width;
        jpeg_read_scanlines(&decoding.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&decoding.cinfo);
    return true;
}

// The image, or none (0 x 0) when the bytes are no JPEG image.
GreyImage decode_grey(const std::string& jpeg) {
    GreyDecoding decoding{};
    decoding.cinfo.err = jpeg_std_error(&decoding.errors.pub);
    decoding.errors.pub.error_exit = [](j_common_ptr cinfo) {
        std::longjmp(reinterpret_cast<decltype(GreyDecoding::errors)*>(cinfo->err)->back, 1);
    };
    GreyImage image;
    if (!decode_grey_into(decoding, jpeg, image)) image = GreyImage{};
    jpeg_destroy_decompress(&decoding.cinfo);
    return image;
}

// The pixels of a box [x0, x1) x [y0, y1) darker than `below`, and the box around them.
struct Ink {
    int count = 0;
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};

Ink ink_in(const GreyImage& image, int x0, int y0, int x1, int y1, int below) {
    Ink ink;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (image.grey[static_cast<size_t>(y) * image.width + x] < below) {
                ++ink.count;
                ink.x0 = std::min(ink.x0, x);
                ink.y0 = std::min(ink.y0, y);
                ink.x1 = std::max(ink.x1, x + 1);
                ink.y1 = std::max(ink.y1, y + 1);
            }
    return ink;
}

// The cache fontconfig leaves for `folder` when it could read none of its fonts (a memory limit
// made it do so): current for the folder's time of change, and holding no font. It is named, as
// fontconfig names a folder's cache, by the MD5 of the folder's path.
void write_empty_font_cache(const fs::path& cache_dir, const fs::path& folder) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    const std::string path = folder.string();
    const int64_t dir_at = 64, set_at = (dir_at + static_cast<int64_t>(path.size()) + 1 + 7) / 8 * 8;
    std::string bytes;
    const auto put = [&bytes](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
    put(uint32_t{0xfc02fc04});                    // magic
    put(int32_t{8});                              // version
    put(set_at + 16);                             // the file's size
    put(dir_at);                                  // the folder's path
    put(set_at);                                  // its sub-folders: none
    put(int64_t{0});                              // their count
    put(set_at);                                  // the font set
    put(static_cast<int64_t>(info.st_mtim.tv_sec & 0xffffffff));  // the folder's time of change
    put(static_cast<int64_t>(info.st_mtim.tv_nsec));
    bytes += path;
    bytes.resize(static_cast<size_t>(set_at), '\0');
    put(int64_t{0});       // no font, room for none
    put(int64_t{16 | 1});  // where the fonts would be, just past the set
    std::FILE* file = std::fopen((cache_dir / (v122::graphpolish::md5_hex(path) + "-le64.cache-8")).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// `run -c hist.yaml` in `dir` with the environment `env` (shell words) before it.
CliResult run_histograms(const TempDir& dir, const std::string& env, const std::string& more = "") {
    return run_program("env", env + " '" VELKOR_CLI "' run -c hist.yaml" + more, dir.path());
}

// Every label is there, drawn from the font file, in the same bytes whatever the font service's
// configuration or caches say: with none of its font folders, or with its cache of the font's folder
// emptied. No run writes a cache, neither in the configured folder nor under a fresh home.
TEST(HistogramDrawing, TheLabelsComeFromTheFontFileAlone) {
    TempDir dir;
    write_histogram_example(dir);
    for (const char* folder : {"home", "cache", "fc_none", "fc_emptied"}) fs::create_directory(dir / folder);
    const fs::path font_folder = fs::path(VELKOR_DRAW_FONT).parent_path();
    write_empty_font_cache(dir / "fc_none", font_folder);
    write_empty_font_cache(dir / "fc_emptied", font_folder);
    const std::string config = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n";
    dir.write("none.conf", config + fmt::format("<fontconfig><cachedir>{}</cachedir></fontconfig>\n", (dir / "fc_none").string()));
    dir.write("emptied.conf", config + fmt::format("<fontconfig><dir>{}</dir><cachedir>{}</cachedir></fontconfig>\n",
                                                   font_folder.string(), (dir / "fc_emptied").string()));
    const std::string fresh = fmt::format("HOME='{}' XDG_CACHE_HOME='{}'", (dir / "home").string(), (dir / "cache").string());
    const fs::path drawn = dir / "hist/pointwise_weights.jpg";

    const CliResult plain = run_histograms(dir, fresh);
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    // The pointwise convolution's filter is drawn; the depthwise one's is not.
    std::vector<std::string> drawings;
    for (const auto& entry : fs::directory_iterator(dir / "hist")) drawings.push_back(entry.path().filename().string());
    EXPECT_EQ(drawings, std::vector<std::string>{"pointwise_weights.jpg"});
    const std::string expected = read_file_bytes(drawn.string());
    const GreyImage image = decode_grey(expected);
    ASSERT_EQ(image.width, 800);
    ASSERT_EQ(image.height, 600);
    const struct {
        const char* label;
        int x0, y0, x1, y1;
    } labels[] = {
        {"the title", 300, 10, 520, 40},
        {"the range", 200, 562, 620, 590},
        {"the lowest bin's bound", 40, 538, 120, 553},
        {"the highest bin's bound", 730, 538, 800, 553},
        {"the tallest count", 35, 43, 65, 57},
        {"Frequency", 10, 200, 40, 380},
    };
    for (const auto& l : labels) EXPECT_GT(ink_in(image, l.x0, l.y0, l.x1, l.y1, 96).count, 8) << l.label;
    const Ink frequency = ink_in(image, 10, 200, 40, 380, 96);
    EXPECT_GT(frequency.y1 - frequency.y0, 3 * (frequency.x1 - frequency.x0)) << "Frequency reads upwards";
    // Around the labels, nothing: a label drawn twice or out of place would show here.
    EXPECT_EQ(ink_in(image, 0, 0, 800, 8, 224).count, 0);
    EXPECT_EQ(ink_in(image, 0, 0, 8, 600, 224).count, 0);
    EXPECT_EQ(ink_in(image, 776, 60, 800, 520, 224).count, 0);

    const auto caches = snapshot(dir / "fc_none");
    const auto emptied = snapshot(dir / "fc_emptied");
    for (const char* conf : {"none.conf", "emptied.conf", "none.conf"}) {
        SCOPED_TRACE(conf);
        fs::remove(drawn);
        const CliResult result = run_histograms(dir, fresh + " FONTCONFIG_FILE='" + (dir / conf).string() + "'");
        ASSERT_EQ(result.exit_code, 0) << result.output;
        EXPECT_TRUE(read_file_bytes(drawn.string()) == expected) << "other bytes";
    }
    EXPECT_EQ(snapshot(dir / "fc_none"), caches);
    EXPECT_EQ(snapshot(dir / "fc_emptied"), emptied);
    EXPECT_TRUE(fs::is_empty(dir / "home"));
    EXPECT_TRUE(fs::is_empty(dir / "cache"));
}

// The lines of `text` that start "[ERROR] ".
std::vector<std::string> draw_error_lines(const std::string& text) { return lines_starting(text, "[ERROR] "); }

// From an address space too small to load the drawing module up to one that draws every histogram,
// a MiB at a time: each run writes what an unlimited one writes, or stops with one error (out of
// memory in the drawing names the histogram; below, the module or the compile says what it could
// not do) and puts nothing in place.
TEST(HistogramDrawing, MemoryThatRunsOutWhileDrawing) {
#ifdef VELKOR_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory takes terabytes of address space";
#endif
    TempDir dir;
    velkor::tools::write_chain_model(dir.path(), {.pairs = 8});
    fs::create_directories(dir / "out/hist");
    const std::string command =
        "run -c chain_8.yaml --set OUTPUT_FILE=out/chain_8.c --set SAVE_HIST=true --set SAVE_HIST_DIR=out/hist";
    const CliResult unlimited = run_velkor(command, dir.path());
    ASSERT_EQ(unlimited.exit_code, 0) << unlimited.output;
    const auto drawn = snapshot(dir / "out/hist");
    ASSERT_EQ(drawn.size(), 8u);

    int not_drawn = 0, loaded_not = 0, whole_in_a_row = 0;
    for (int mib = 16; mib <= 96 && whole_in_a_row < 3; ++mib) {
        SCOPED_TRACE(fmt::format("ulimit -v {} MiB", mib));
        // Older files in the place of every output, small: the outputs are compared after each run.
        dir.write("out/chain_8.c", "older");
        for (const auto& [path, bytes] : drawn) dir.write("out/hist/" + path.filename().string(), "older");
        const auto before = snapshot(dir / "out");
        const CliResult result = run_velkor(command, dir.path(), mib);
        if (result.exit_code == 0) {
            ++whole_in_a_row;
            EXPECT_EQ(snapshot(dir / "out/hist"), drawn);
            continue;
        }
        whole_in_a_row = 0;
        EXPECT_EQ(result.exit_code, 1) << result.output;
        const std::vector<std::string> errors = draw_error_lines(result.output);
        ASSERT_EQ(errors.size(), 1u) << result.output;
        EXPECT_NE(result.output.find("Error! Now Exit...\n"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("[BUG] "), std::string::npos) << result.output;
        EXPECT_EQ(snapshot(dir / "out"), before) << "something was put in place";
        if (errors[0].find("could not be drawn: out of memory") != std::string::npos) {
            EXPECT_TRUE(errors[0].starts_with("[ERROR] the histogram of pw_")) << errors[0];
            ++not_drawn;
        } else if (errors[0].find("SAVE_HIST draws with the module libvelkor_draw.so, which cannot be loaded") != std::string::npos) {
            ++loaded_not;
        }
    }
    EXPECT_EQ(whole_in_a_row, 3) << "no limit up to 96 MiB drew the histograms";
    EXPECT_GT(loaded_not, 0) << "the sweep starts where the module cannot load";
    EXPECT_GT(not_drawn, 0) << "the sweep crosses the limits where the drawing runs out";
}

// The module built with its font in the working directory (label_font.ttf), installed beside a
// velkor of its own: a font file that cannot be read or holds no font stops the run with one error
// naming the file and SAVE_HIST, and nothing is put in place; the font itself draws what the
// module built with the font's path draws.
TEST(HistogramDrawing, AFontFileThatCannotBeRead) {
    TempDir prefix;
    fs::create_directories(prefix / VELKOR_BIN_INSTALL_DIR);
    fs::create_directories(prefix / VELKOR_MODULE_INSTALL_DIR);
    const fs::path velkor = prefix / VELKOR_BIN_INSTALL_DIR / "velkor";
    std::error_code other_file_system;
    fs::create_hard_link(VELKOR_CLI, velkor, other_file_system);
    if (other_file_system) fs::copy_file(VELKOR_CLI, velkor);
    fs::copy_file(VELKOR_DRAW_FONT_CASE, prefix / VELKOR_MODULE_INSTALL_DIR / "libvelkor_draw.so");

    TempDir dir;
    write_histogram_example(dir);
    ASSERT_EQ(run_velkor("run -c hist.yaml", dir.path()).exit_code, 0);
    const std::string expected = read_file_bytes((dir / "hist/pointwise_weights.jpg").string());
    const std::string font = read_file_bytes(VELKOR_DRAW_FONT);
    const std::string cannot = "[ERROR] the histogram of pointwise/weights could not be drawn: SAVE_HIST draws its labels "
                               "with the font label_font.ttf, which ";
    const struct {
        const char* what;
        void (*put)(const TempDir&, const std::string& font);
        std::string error;  // empty: drawn
    } cases[] = {
        {"absent", [](const TempDir&, const std::string&) {}, cannot + "cannot be read: No such file or directory"},
        // Of no file's kind, it is said by its kind, as every input is.
        {"a folder", [](const TempDir& at, const std::string&) { fs::create_directory(at / "label_font.ttf"); },
         cannot + "cannot be read: it is a directory, not a regular file"},
        {"a socket", [](const TempDir& at, const std::string&) { make_socket(at / "label_font.ttf"); },
         cannot + "cannot be read: it is a socket, not a regular file"},
        {"a FIFO", [](const TempDir& at, const std::string&) { ASSERT_EQ(mkfifo((at / "label_font.ttf").c_str(), 0600), 0); },
         cannot + "cannot be read: it is a FIFO, not a regular file"},
        {"empty", [](const TempDir& at, const std::string&) { at.write("label_font.ttf", ""); }, cannot + "holds no font it can draw"},
        {"text", [](const TempDir& at, const std::string&) { at.write("label_font.ttf", "not a font\n"); },
         cannot + "holds no font it can draw"},
        {"the font cut short", [](const TempDir& at, const std::string& whole) { at.write("label_font.ttf", whole.substr(0, 4096)); },
         cannot + "holds no font it can draw"},
        {"the font", [](const TempDir& at, const std::string& whole) { at.write("label_font.ttf", whole); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "label_font.ttf");
        dir.write("hist/pointwise_weights.jpg", "older");
        c.put(dir, font);
        const auto before = snapshot(dir.path());
        const CliResult result = run_program(velkor, "run -c hist.yaml", dir.path());
        if (c.error.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.output;
            EXPECT_TRUE(read_file_bytes((dir / "hist/pointwise_weights.jpg").string()) == expected) << "other bytes";
            continue;
        }
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(draw_error_lines(result.output), std::vector<std::string>{c.error}) << result.output;
        EXPECT_NE(result.output.find("Error! Now Exit...\n"), std::string::npos) << result.output;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

}  // namespace
}  // namespace velkor::testing
