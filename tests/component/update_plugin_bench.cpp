// The real update plugin for the pages' browser tests: a copied program, a local HTTPS feed with a test CA
// and key that offers 0.1.45, and the plugin in an app on the fake toolkit. It reads one JSON request per
// line on standard input and answers each with one line:
//   {"cmd": "plugin:…", "args": {…}} from window "main": first {"script": …} for each script the plugin sent
//     to the window meanwhile (the download's events), then {"reply": the bridge's envelope};
//   {"cmd": "bench:block-install"} puts a folder in the program's place, so the next install fails, and
//     {"cmd": "bench:unblock-install"} puts the program back; {"cmd": "bench:tamper"} changes one byte of the
//     downloaded file; {"cmd": "bench:state"} answers {"artifactFetches", "staged", "installed"}.
// The first line it writes is {"ready": true} once everything runs.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "../fake_app.h"
#include "update/install.h"
#include "update/update_plugin.h"
#include "update_testing.h"

namespace {

using namespace quellix;
namespace fs = std::filesystem;

std::vector<fs::path> staged_files(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(update::kStagingPrefix)) found.push_back(entry.path());
    }
    return found;
}

std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

Json bench_command(const std::string& cmd, const fs::path& root, const fs::path& program, const std::string& new_bytes,
                   const test::FeedServer& server) {
    const fs::path aside = root / "program-aside";
    if (cmd == "bench:block-install") {
        fs::rename(program, aside);
        fs::create_directory(program);
        test::spill(program / "inside", "x");
    } else if (cmd == "bench:unblock-install") {
        fs::remove_all(program);
        fs::rename(aside, program);
    } else if (cmd == "bench:tamper") {
        auto staged = staged_files(program.parent_path());
        if (staged.size() != 1) return {{"ok", false}, {"error", "no single downloaded file to change"}};
        platform::UniqueFd fd(::open(staged[0].c_str(), O_WRONLY | O_CLOEXEC));
        if (::pwrite(fd.get(), "X", 1, 40) != 1) return {{"ok", false}, {"error", "cannot change the file"}};
    } else if (cmd == "bench:state") {
        return {{"ok", true},
                {"value",
                 {{"artifactFetches", count_of(server.log(), "GET /artifact\n")},
                  {"staged", staged_files(program.parent_path()).size()},
                  {"installed", fs::is_regular_file(program) && test::slurp(program) == new_bytes}}}};
    } else {
        return {{"ok", false}, {"error", "unknown bench command " + cmd}};
    }
    return {{"ok", true}, {"value", nullptr}};
}

}  // namespace

int main() {
    test_support::TempDir dir;
    test::TestPki pki;
    test::FeedServer server{pki};
    test::SigningKey key{dir.path(), "key"};
    const fs::path folder = dir.path() / "app";
    const fs::path program = folder / "quellix";
    const fs::path artifact = dir.path() / "artifact";
    const std::string new_bytes = "#!/bin/sh\necho new\n" + std::string(300'000, '#');
    fs::create_directory(folder);
    test::spill(program, "#!/bin/sh\necho old\n");
    fs::permissions(program, fs::perms(0755));
    test::spill(artifact, new_bytes);
    server.route("/artifact", {{"file", artifact.string()}});
    server.route("/update/linux-x86_64-bin/0.1.44",
                 {{"status", 200},
                  {"body", Json{{"version", "0.1.45"},
                                {"url", server.url("/artifact")},
                                {"signature", key.sign(artifact, "timestamp:1 version:0.1.45")}}
                               .dump()}});

    update::UpdateSettings settings{server.url("/update/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}"),
                                    key.configured(), pki.ca.string()};
    auto plugin = std::make_unique<update::UpdatePlugin>(settings, "0.1.44", program, update::UpdatePlugin::Limits{});
    auto context = test_support::windows_context({"main"});
    context.grants = {{"main-window",
                       {"main"},
                       {"core:default", "updater:allow-check", "updater:allow-download", "updater:allow-install"}}};
    test_support::FakeApp app([&](shell::AppBuilder& builder) { builder.plugin(std::move(plugin)); },
                              std::move(context));

    std::cout << Json{{"ready", true}}.dump() << std::endl;
    std::size_t scripts_sent = 0;
    for (std::string line; std::getline(std::cin, line);) {
        Json request = Json::parse(line, nullptr, false);
        const std::string cmd = request.is_object() ? request.value("cmd", "") : "";
        if (cmd.starts_with("bench:")) {
            std::cout << Json{{"reply", bench_command(cmd, dir.path(), program, new_bytes, server)}}.dump()
                      << std::endl;
            continue;
        }
        Json args = request.is_object() && request.contains("args") ? request["args"] : Json::object();
        auto reply = app.fake.call("main", cmd, std::move(args), std::nullopt, std::chrono::seconds(60));
        auto scripts = app.fake.scripts("main");
        for (; scripts_sent < scripts.size(); ++scripts_sent) {
            std::cout << Json{{"script", scripts[scripts_sent]}}.dump() << std::endl;
        }
        std::cout << Json{{"reply", reply ? *reply : Json{{"ok", false}, {"error", "no reply"}}}}.dump() << std::endl;
    }
    return 0;
}
