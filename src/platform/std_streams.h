#pragma once

#include "platform/unique_fd.h"

namespace quellix::platform {

// The standard input and output that the process was started with, on descriptors of their own.
struct StandardStreams {
    UniqueFd input;
    UniqueFd output;
};

// Moves standard input and output off descriptors 0 and 1 onto close-on-exec descriptors of 3 or more,
// then puts /dev/null on 0 and standard error on 1, so nothing a library prints and no child reaches
// them. Every other descriptor above 2 is made close-on-exec as well. Call it before any other thread
// runs. A stream that was not open comes back empty.
StandardStreams take_standard_streams();

}  // namespace quellix::platform
