// The main mode around a restart, on the fake toolkit: the process plugin with quit steps that say they
// ran. "--fail" makes the new image impossible to start (one argument past the kernel's limit);
// "--replace FILE" renames FILE over this program before the restart, as an update does.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/process_plugin.h"
#include "platform/exec.h"
#include "shell/app.h"
#include "shell/fake/fake_backend.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quellix;
    std::vector<std::string> args(argv, argv + argc);
    const std::string pid = std::to_string(::getpid());
    if (args.size() > 1 && args[1] == "--restarted") {
        say("restarted " + pid);
        return 0;
    }
    auto executable = platform::own_executable();
    if (!executable) return 1;
    std::vector<std::string> next = {args[0], "--restarted"};
    if (args.size() > 1 && args[1] == "--fail") next.push_back(std::string(200'000, 'x'));
    if (args.size() > 2 && args[1] == "--replace") {
        std::error_code error;
        std::filesystem::rename(args[2], executable.value(), error);
        if (error) return 1;
    }

    shell::AppBuilder builder;
    builder.plugin(std::make_unique<app::ProcessPlugin>(
        executable.value(), next, [](shell::App&) { say("quit steps"); }, [](shell::App&) { say("children back"); }));
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    context.windows = {main};
    context.grants = {{"main-window", {"main"}, {"process:allow-restart"}}};
    shell::FakeBackend fake;
    std::thread loop([&] { (void)builder.run(context, fake); });
    if (!fake.wait_running()) return 1;
    say("started " + pid);
    auto reply = fake.call("main", "plugin:process|restart");
    say("answered " + (reply ? reply->dump() : std::string("nothing")));
    fake.quit(0);
    loop.join();
    return 0;
}
