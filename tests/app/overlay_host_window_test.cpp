// The real overlay host on a virtual display, its parent played over its pipes, with the fake window
// program as the game: the host reports the Dota window while it exists, and only the game's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../component/process_support.h"
#include "../gui/x_display.h"
#include "../temp_dir.h"
#include "platform/process.h"
#include "support/env.h"

namespace quellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDotaShown = R"({"type":"dota_window_changed","available":true})";
const std::string kDotaGone = R"({"type":"dota_window_changed","available":false})";

// `quellix --overlay-host` with its standard input and output as the parent's pipes.
class OverlayHost {
public:
    OverlayHost() {
        child_ = test::spawn_piped(QUELLIX_EXE, {"--overlay-host"});
        if (!child_) return;
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        auto booted = test::read_line(out_.get(), 20s);
        EXPECT_TRUE(booted && booted->rfind(R"({"type":"booted")", 0) == 0) << booted.value_or("nothing");
    }
    ~OverlayHost() {
        if (!child_) return;
        // The end of its input ends the host.
        in_.reset();
        if (!child_->wait_for(5s).value_or(std::nullopt)) {
            ADD_FAILURE() << "the host did not end at the end of its input";
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    // Reads the host's lines until `wanted` comes; false when it did not within `limit`.
    bool expect_line(const std::string& wanted, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto line = test::read_line(out_.get(), left);
            if (!line) return false;
            seen.push_back(*line);
            if (*line == wanted) return true;
        }
    }

    std::vector<std::string> seen;

private:
    std::unique_ptr<platform::Child> child_;
    platform::UniqueFd in_;
    platform::UniqueFd out_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The process table is read once a second and, with the overlay off, a pass comes once a second: a window
// is noticed within about two seconds.
constexpr auto kNoticed = 2500ms;

TEST(OverlayHostWindows, TheDotaWindowIsReportedWhileItExists) {
    OverlayHost host;
    test::FakeWindow game;
    game.command("map 100 50 1600 900");
    EXPECT_TRUE(host.expect_line(kDotaShown, kNoticed)) << joined(host.seen);
    game.command("destroy");
    EXPECT_TRUE(host.expect_line(kDotaGone, kNoticed)) << joined(host.seen);
}

// The native Linux client: the program named as it is, where Steam installs it.
TEST(OverlayHostWindows, TheNativeLinuxClientsWindowIsReported) {
    test_support::TempDir dir;
    fs::path client = dir.path() / "steamapps/common/dota 2 beta/game/bin/linuxsteamrt64/dota2";
    fs::create_directories(client.parent_path());
    fs::copy_file(QUELLIX_FAKE_WINDOW, client);
    OverlayHost host;
    test::FakeWindow game({}, client.string());
    game.command("map 100 50 1600 900");
    EXPECT_TRUE(host.expect_line(kDotaShown, kNoticed)) << joined(host.seen);
}

TEST(OverlayHostWindows, AWindowOfAnotherProgramIsNoDotaWindow) {
    test_support::TempDir dir;
    fs::path other = dir.path() / "notdota.exe";
    fs::copy_file(QUELLIX_FAKE_WINDOW, other);
    // Named as the native client, but not in a game folder.
    fs::path stray = dir.path() / "bin/linuxsteamrt64/dota2";
    fs::create_directories(stray.parent_path());
    fs::copy_file(QUELLIX_FAKE_WINDOW, stray);
    OverlayHost host;
    test::FakeWindow window({}, other.string());
    window.command("map 100 50 1600 900");
    window.command("focus");
    test::FakeWindow stray_window({}, stray.string());
    stray_window.command("map 200 100 1280 720");
    EXPECT_FALSE(host.expect_line(kDotaShown, kNoticed + 500ms)) << joined(host.seen);
    for (const auto& line : host.seen) EXPECT_EQ(line.find("dota_window_changed"), std::string::npos) << line;
}

}  // namespace
}  // namespace quellix
