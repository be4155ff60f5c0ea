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

// Why a drawing has no image.
enum VelkorDrawFault : int {
    kVelkorDrawDone = 0,
    kVelkorDrawNoMemory,     // an allocation failed
    kVelkorDrawFontUnread,   // the font file could not be opened or read: `error` is the errno
    kVelkorDrawFontInvalid,  // the font file holds no font FreeType draws with
    kVelkorDrawRefused,      // a library refused a call of the module's: `error` is its status
};

// What a drawing gives back.
struct VelkorDrawing {
    unsigned char* jpeg;  // the JPEG image in a buffer of malloc, which the caller frees
    size_t size;
    int error;            // see VelkorDrawFault
    const char* font;     // the font file of the labels, a path compiled into the module
};

// Draws `histogram` into `drawing`: kVelkorDrawDone with the image, else why there is none. No
// library prints, exits or throws past it.
VelkorDrawFault velkor_draw_histogram(const VelkorHistogram* histogram, VelkorDrawing* drawing);
using VelkorDrawHistogram = decltype(&velkor_draw_histogram);
}

// The module's file name.
inline constexpr const char* kVelkorDrawModule = "libvelkor_draw.so";
