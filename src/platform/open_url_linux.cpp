#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/open_url.h"
#include "platform/process.h"
#include "support/env.h"

namespace quellix::platform {
namespace {

constexpr std::string_view kOpener = "xdg-open";

std::optional<std::string> find_on_path(std::string_view name, const Env& env) {
    std::istringstream path(env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
    for (std::string dir; std::getline(path, dir, ':');) {
        if (dir.empty() || dir.front() != '/') continue;  // a relative entry would depend on our folder
        auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

}  // namespace

Result<void> open_in_browser(const std::string& url) {
    const Env& env = Env::real();
    auto opener = find_on_path(kOpener, env);
    if (!opener) return err(std::string(kOpener) + " не найден");
    SpawnOptions options;
    options.program = *opener;
    options.args = {url};  // one argument, never a shell line
    options.environment = env.all();
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::null;
    options.process_group = 0;  // the browser it starts must not share our terminal's signals
    auto child = spawn(options);
    if (!child) return err(std::string(kOpener) + " не запустился: " + child.error());
    // xdg-open hands over to a running browser and ends at once; one that starts the browser itself may stay
    // until it ends. Its answer counts whenever it comes.
    auto status = child->wait();
    if (!status) return err(std::string(kOpener) + " не удалось дождаться: " + status.error());
    if (status.value().success()) return ok();
    const ExitStatus& ended = status.value();
    return err(std::string(kOpener) + " вернул " +
               (ended.code ? std::to_string(*ended.code) : "сигнал " + std::to_string(ended.signal.value_or(0))));
}

}  // namespace quellix::platform
