// How the process heap behaves, settled once at start by every program that compiles.
#pragma once

namespace velkor {

// Keeps freed memory in the process for the next layer or sample: large blocks come from the
// heap rather than from fresh mappings, and the heap's top is returned to the system only when
// a great deal of it lies free. Call before the first large allocation.
void settle_heap();

}  // namespace velkor
