/*
 * Gives window operations and web process ends their text form, and checks operation data before a
 * backend acts on it. name() yields the bare word, to_string() appends the data to it, and
 * check_window_op() returns an error that quotes the refused size.
 */
#include "shell/events.h"

namespace quellix::shell {
namespace {

std::string on_off(bool enabled) { return enabled ? "on" : "off"; }

}  // namespace

// The views point at string literals, so they stay valid after the operation is gone.
std::string_view WindowOp::name() const {
    return visit(
        *this, [](const Show&) { return "show"; }, [](const Hide&) { return "hide"; },
        [](const Minimize&) { return "minimize"; }, [](const Unminimize&) { return "unminimize"; },
        [](const SetFocus&) { return "set_focus"; }, [](const StartDragging&) { return "start_dragging"; },
        [](const Close&) { return "close"; }, [](const ShowWithoutFocus&) { return "show_without_focus"; },
        [](const Place&) { return "place"; }, [](const ClickThrough&) { return "click_through"; },
        [](const KeepAbove&) { return "keep_above"; }, [](const DrawnArea&) { return "drawn_area"; },
        [](const Reload&) { return "reload"; }, [](const NewWebProcess&) { return "new_web_process"; },
        [](const ShowNotice&) { return "show_notice"; });
}

std::string_view to_string(WebProcessEnd::Reason reason) {
    switch (reason) {
        case WebProcessEnd::Reason::crashed: return "crashed";
        case WebProcessEnd::Reason::memory_limit: return "memory limit";
        case WebProcessEnd::Reason::terminated: return "terminated";
    }
    // Reached only by a value outside the three enumerators.
    return "terminated";
}

// Operations without data keep just their name. A single rectangle at 0,0 of 10 by 20 gives
// "drawn_area 0,0 10x20".
std::string to_string(const WindowOp& op) {
    std::string text(op.name());
    if (const auto* place = op.get<WindowOp::Place>()) {
        text += " " + std::to_string(place->x) + "," + std::to_string(place->y) + " " + std::to_string(place->width) +
                "x" + std::to_string(place->height);
    } else if (const auto* click = op.get<WindowOp::ClickThrough>()) {
        text += " " + on_off(click->enabled);
    } else if (const auto* above = op.get<WindowOp::KeepAbove>()) {
        text += " " + on_off(above->enabled);
    } else if (const auto* drawn = op.get<WindowOp::DrawnArea>()) {
        // No list and an empty list are different requests: the first means the whole window and
        // reads "whole", the second means no rectangle and reads "none".
        if (!drawn->rects) return text + " whole";
        for (const auto& r : *drawn->rects) {
            text += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                    std::to_string(r.height);
        }
        if (drawn->rects->empty()) text += " none";
    } else if (const auto* notice = op.get<WindowOp::ShowNotice>()) {
        text += " " + notice->text;
    }
    return text;
}

// Only a placement can be refused. A size of 0x50 fails on its width and negative sides fail too,
// while 1x1 passes; the position is not checked.
Result<void> check_window_op(const std::string& label, const WindowOp& op) {
    if (const auto* place = op.get<WindowOp::Place>(); place != nullptr && (place->width < 1 || place->height < 1)) {
        return err("window " + label + " cannot be placed with a size of " + std::to_string(place->width) + "x" +
                   std::to_string(place->height));
    }
    return ok();
}

}  // namespace quellix::shell
