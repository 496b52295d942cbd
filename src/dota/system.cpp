#include "dota/system.h"

#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace quellix::dota {
namespace {

constexpr std::size_t kTextFileMaxBytes = 4 * 1024 * 1024;

class RealFiles final : public FileView {
public:
    bool exists(const Path& path) const override { return platform::file_status(path).ok(); }

    bool is_file(const Path& path) const override {
        auto status = platform::file_status(path);
        return status && status->type != platform::FileStatus::Type::directory;
    }

    std::optional<std::string> read(const Path& path) const override {
        // Steam's and Dota's own small text files, often reached through links: a FIFO or a device in their
        // place must not hold up the command that reads them on the main thread.
        auto bytes = platform::read_small_file(path, {kTextFileMaxBytes, true});
        if (!bytes) return std::nullopt;
        return std::move(bytes).value();
    }

    std::optional<Path> real_path(const Path& path) const override {
        std::error_code error;
        auto real = std::filesystem::canonical(path, error);
        if (error) return std::nullopt;
        return real.string();
    }
};

}  // namespace

const FileView& real_files() {
    static const RealFiles files;
    return files;
}

}  // namespace quellix::dota
