// What the drawing module exports: the histogram drawing, in a shared module of its own, so that
// the drawing libraries load only in a process that draws.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One weight histogram to draw.
struct VelkorHistogram {
    const int64_t* counts;  // `bins` bar heights
    int bins;
    double lo, hi;        // the range the bins cover
    double lower, upper;  // the range the caption states
    int64_t tallest;      // the value at the top of the axis
    const char* title;
};

// Draws `histogram` as a JPEG image into a buffer of malloc (`*jpeg`, `*size`), which the caller
// frees; 0 on success, else the errno of what failed (ENOMEM, EMFILE), or -1.
int velkor_draw_histogram(const VelkorHistogram* histogram, unsigned char** jpeg, size_t* size);
using VelkorDrawHistogram = decltype(&velkor_draw_histogram);
}

// The module's file name.
inline constexpr const char* kVelkorDrawModule = "libvelkor_draw.so";
