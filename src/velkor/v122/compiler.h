// The outer entry: compile the configured model, or calibrate its quantisation scales.
#pragma once

namespace velkor::v122::compiler {

// Create a session, drive it, close it. A failed compile ends with ProcessExit{1}.
void run();
void quant();

// Makes the compile drivers of this build known to the session (idempotent).
void register_builtin_drivers();

}  // namespace velkor::v122::compiler
