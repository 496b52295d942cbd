#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.h"

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == quellix::gui_test::kStorageChild) {
        return quellix::gui_test::storage_child(argv[2], argv[3], argv[4]);
    }
    // Website data, caches and the tray icon go to a folder of this run, never to the user's own.
    char root[] = "/tmp/quellix-gui-XXXXXX";
    if (::mkdtemp(root) == nullptr) return 2;
    std::string base = root;
    ::mkdir((base + "/run").c_str(), 0700);
    ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    int code = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    return code;
}
