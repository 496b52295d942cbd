#include <unistd.h>

#include <cstdio>

#include "app/run.h"

int main(int argc, char** argv) {
    int code = quellix::app::run(argc, argv);
    // Threads may still hold shared state: end without running destructors.
    std::fflush(nullptr);
    ::_exit(code);
}
