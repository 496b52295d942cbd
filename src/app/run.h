#pragma once

namespace quellix::app {

// The process entry: builds the application and runs its event loop. Returns the exit code.
int run(int argc, char** argv);

}  // namespace quellix::app
