#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../component/process_support.h"
#include "platform/process.h"
#include "platform/window_query.h"
#include "support/env.h"

// What the window tests share: the fake window program (tests/gui/fake_window.cpp) and a fixture with the
// test's own connection to the display.
namespace quellix::test {

// The fake window program, steered by line: each command is answered "ok <window id>". `program` is the
// program itself or a copy of it under another name.
class FakeWindow {
public:
    explicit FakeWindow(std::vector<std::string> args = {}, std::string program = QUELLIX_FAKE_WINDOW) {
        child_ = test::spawn_piped(std::move(program), std::move(args));
        if (!child_) return;
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        id_ = answer();
    }
    ~FakeWindow() {
        if (!child_) return;
        in_.reset();
        if (!child_->wait_for(std::chrono::seconds(2)).value_or(std::nullopt)) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    // Answers the id the program answered; `id` follows a `map` that made a window.
    platform::WindowId command(const std::string& line) {
        EXPECT_TRUE(platform::write_all(in_.get(), line + "\n").ok());
        platform::WindowId answered = answer();
        if (line.rfind("map", 0) == 0) id_ = answered;
        return answered;
    }
    platform::WindowId id() const { return id_; }
    std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }

private:
    platform::WindowId answer() {
        auto line = read_line(out_.get());
        if (!line || line->rfind("ok ", 0) != 0) {
            ADD_FAILURE() << "the fake window answered " << line.value_or("nothing");
            return 0;
        }
        return static_cast<platform::WindowId>(std::strtoul(line->c_str() + 3, nullptr, 10));
    }

    std::unique_ptr<platform::Child> child_;
    platform::UniqueFd in_;
    platform::UniqueFd out_;
    platform::WindowId id_ = 0;
};

// The test's own connection, standing in for a window manager where one is needed.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_)) << "no X display (run under xvfb-run)";
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    void TearDown() override {
        // The root outlives the test: what it was given is taken back.
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST",
                                 "_NET_ACTIVE_WINDOW", "RESOURCE_MANAGER"}) {
            xcb_delete_property(c_, root_, atom(name));
        }
        sync();
        xcb_disconnect(c_);
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    void set_windows(xcb_window_t on, const char* name, std::vector<xcb_window_t> windows) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, on, atom(name), XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(windows.size()), windows.data());
        sync();
    }
    // An unmapped window of our own, as a window manager's check window is.
    xcb_window_t make_window() {
        xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        sync();
        return w;
    }
    // What a window manager publishes: its check window, and the clients bottom to top.
    void pretend_window_manager(std::vector<xcb_window_t> stacking) {
        xcb_window_t check = make_window();
        set_windows(check, "_NET_SUPPORTING_WM_CHECK", {check});
        set_windows(root_, "_NET_SUPPORTING_WM_CHECK", {check});
        set_windows(root_, "_NET_CLIENT_LIST_STACKING", std::move(stacking));
    }

    platform::WindowQuery query() { return platform::WindowQuery(Env::real().get("DISPLAY")); }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

}  // namespace quellix::test
