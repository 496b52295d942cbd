#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/context.h"

namespace quellix::shell {

// A window event. A close request can be prevented; the window then stays.
class WindowEvent {
public:
    enum class Kind { close_requested, focused, unfocused, moved, resized, destroyed };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    void prevent_close() { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

private:
    Kind kind_;
    bool prevented_ = false;
};

struct PageLoad {
    enum class Kind { started, finished };
    Kind kind;
    std::string url;
};

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::up;
};

struct MenuEvent {
    std::string id;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
    std::optional<Icon> icon;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    std::function<void(const MenuEvent&)> on_menu_event;
};

// Operations on a window, carried out on the event loop.
enum class WindowOp { show, hide, minimize, unminimize, set_focus, start_dragging, close };

const char* to_string(WindowOp op);

}  // namespace quellix::shell
