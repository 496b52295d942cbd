#include "dota/system.h"

#include "platform/files.h"

namespace quellix::dota {
namespace {

class RealFiles final : public FileView {
public:
    bool exists(const Path& path) const override { return platform::file_status(path).ok(); }

    bool is_file(const Path& path) const override {
        auto status = platform::file_status(path);
        return status && status->type != platform::FileStatus::Type::directory;
    }

    std::optional<std::string> read(const Path& path) const override {
        auto bytes = platform::read_file(path);
        if (!bytes) return std::nullopt;
        return std::move(bytes).value();
    }
};

}  // namespace

const FileView& real_files() {
    static const RealFiles files;
    return files;
}

}  // namespace quellix::dota
