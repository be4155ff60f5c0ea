// The rule of key material's form on one text of a given shape and length, judged once: the
// program tools/key_rule_cost.sh runs under callgrind, which counts the rule's instructions alone.
// Each shape is one that a path or a name can take and the rule reads to its end (every one is
// shown), made of pieces that ask the rule's every step again and again: runs that a joint of a
// name ends, in one folder; "=" after written names; folders of one case; components between "/",
// down to one letter each.
//
//   bench_key_rule SHAPE BYTES    (prints whether the text may be key material)
//   bench_key_rule --list         (the shapes)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "velkor/common/key_material.h"

namespace {

struct Shape {
    const char* name;
    const char* what;
    std::string (*piece)(uint64_t& seed);
};

uint64_t next(uint64_t& seed) { return seed = seed * 6364136223846793005u + 1442695040888963407u, seed >> 33; }

std::string hex_run(uint64_t& seed) {
    std::string run(6 + next(seed) % 35, ' ');
    for (char& c : run) c = "0123456789abcdef"[next(seed) % 16];
    return run + "-";
}

// Five, seven or nine "/a/b/c" and a name that "=" joins to its value: each run, with its "=", a
// multiple of 4 long, so that the rule weighs its padding and looks for a stretch in it.
std::string letter_value_folders(uint64_t& seed) {
    const char* const names[] = {"note", "eval", "seed", "fold", "step"};
    std::string piece;
    for (uint64_t folders = 5 + 2 * (next(seed) % 3); folders > 0; --folders) piece += "/a/b/c";
    piece = piece + "/" + names[next(seed) % 5] + "=";
    return next(seed) % 2 ? piece + "/x=/run=" : piece;
}

const Shape kShapes[] = {
    {"joined_words", "speech2commands4keyword8spotting16model32_ repeated: one folder of runs joined by \"_\"",
     [](uint64_t&) { return std::string("speech2commands4keyword8spotting16model32_"); }},
    {"hex_runs", "hexadecimal runs of 6 to 40 digits joined by \"-\"", hex_run},
    {"overrides", "folders of overrides, \"=\" after written names and before a sign, a bracket or nothing",
     [](uint64_t& seed) { return std::string(next(seed) % 2 ? "/kws/runs/bias=+65" : "/kws/outputs/layers=[64,64]-eval/note=") + "/model"; }},
    {"one_case_folders", "folders named by tokens of one case, joined to written names",
     [](uint64_t&) { return std::string("/2_7twwfbwj8g6dm2u1lu9x430000gn_keyword_spotting/T"); }},
    {"written_path", "a path of written folders", [](uint64_t&) { return std::string("/home/me/Models/KeywordSpotting/Run2/"); }},
    {"letter_folders", "folders of one letter, /a/b/c repeated", [](uint64_t&) { return std::string("/a/b/c"); }},
    {"letter_values", "folders of one letter closed by \"name=\" folders (/a/b/c/a/b/c/a/b/c/a/b/c/a/b/c/note=/x=/run=)", letter_value_folders},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Shape& shape : kShapes) std::printf("%-18s %s\n", shape.name, shape.what);
        return 0;
    }
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (argc == 3 && std::strcmp(argv[1], s.name) == 0) shape = &s;
    char* end = nullptr;
    const unsigned long long bytes = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
    if (!shape || bytes == 0 || *end != '\0') {
        std::fprintf(stderr, "usage: bench_key_rule SHAPE BYTES, or --list for the shapes\n");
        return 2;
    }
    uint64_t seed = 119;
    std::string text;
    while (text.size() < bytes) text += shape->piece(seed);
    text.resize(bytes);
    std::printf("%s\n", velkor::may_be_key_material(text) ? "may be key material" : "shown");
    return 0;
}
