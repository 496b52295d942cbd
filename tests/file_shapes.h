#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quellix::test_support {

// Things that can sit where a small file is expected, none of which a reader may wait on or read to the end.
struct FileShape {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    // How the reader refuses it, given the path and the reader's limit in bytes.
    std::function<std::string(const std::filesystem::path&, std::size_t)> refusal;
};

inline std::vector<FileShape> hostile_file_shapes() {
    namespace fs = std::filesystem;
    auto not_regular = [](const fs::path& path, std::size_t) { return path.string() + " is not a regular file"; };
    return {
        {"a FIFO", [](const fs::path& path) { ::mkfifo(path.c_str(), 0600); }, not_regular},
        {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
         [](const fs::path& path, std::size_t) { return path.string() + " is a symbolic link"; }},
        {"a file of 1 GiB",
         [](const fs::path& path) {
             int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             if (fd >= 0 && ::ftruncate(fd, off_t(1) << 30) == 0) ::close(fd);
         },
         [](const fs::path& path, std::size_t limit) {
             return path.string() + " is larger than " + std::to_string(limit) + " bytes";
         }},
        {"a directory", [](const fs::path& path) { fs::create_directory(path); }, not_regular},
    };
}

}  // namespace quellix::test_support
