#pragma once

namespace velmor_lib {

// Builds and runs the application; returns the process exit code when the
// event loop ends.
int run(int argc, char** argv);

}  // namespace velmor_lib
