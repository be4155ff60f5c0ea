// How the process heap behaves, settled once at start by every program that compiles.
#pragma once

namespace velkor {

// Keeps freed memory in the process for the next layer or sample: large blocks come from the
// heap rather than from fresh mappings, and the heap's top is returned to the system only when
// a great deal of it lies free. Call before the first large allocation.
void settle_heap();

// Hands the pages of the heap's free blocks back to the system. For a point just after much
// memory was freed in scattered pieces that the rest of the run will not fill (the float weights
// once quantised, the codes once the weight image holds them): the settled heap would keep them
// resident beside every later block, which none of the pieces may be large enough to hold.
void return_free_pages();

}  // namespace velkor
