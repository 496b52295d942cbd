// A window: its creation from the window table, its operations, and the events the window system
// reports for it.

#include <gdk/gdkx.h>
// After the X headers that it needs.
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shell/gtk/gtk_backend_impl.h"

namespace quellix::shell {

using gtk::Window;

void GtkBackend::Impl::forget(Window* w) {
    g_signal_handlers_disconnect_by_data(w->content, w);
    if (w->view != nullptr) g_signal_handlers_disconnect_by_data(w->view, w);
    if (w->view == process_peer) {
        process_peer = nullptr;
        for (auto& [label, other] : windows) {
            if (other.get() != w && other->view != nullptr) {
                process_peer = other->view;
                break;
            }
        }
    }
    {
        std::lock_guard lock(native_mutex);
        native_ids.erase(w->label);
    }
    w->view = nullptr;
    w->window = nullptr;
    // Kept until the backend goes: a signal emission in progress may still hold the pointer.
    auto it = windows.find(w->label);
    if (it != windows.end() && it->second.get() == w) {
        closed.push_back(std::move(it->second));
        windows.erase(it);
    }
}

namespace {

void emit_window_event(Window* w, WindowEvent& event) {
    if (w->impl->host == nullptr) return;
    std::string label = w->label;  // the hook may close the window
    w->impl->host->handle_window_event(label, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event(WindowEvent::Kind::close_requested);
    emit_window_event(w, event);
    return event.close_prevented() || !w->closable;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::focused);
    emit_window_event(static_cast<Window*>(data), event);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::unfocused);
    emit_window_event(static_cast<Window*>(data), event);
    return FALSE;
}

void move_answered(Window& w);

gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    auto* w = static_cast<Window*>(data);
    bool moved = configure->x != w->x || configure->y != w->y;
    bool resized = configure->width != w->width || configure->height != w->height;
    w->x = configure->x;
    w->y = configure->y;
    w->width = configure->width;
    w->height = configure->height;
    move_answered(*w);
    if (moved) {
        WindowEvent event = WindowEvent::moved({configure->x, configure->y});
        emit_window_event(w, event);
    }
    if (resized && w->window != nullptr) {
        WindowEvent event = WindowEvent::resized({configure->width, configure->height});
        emit_window_event(w, event);
    }
    return FALSE;
}

// Both halves of WM_CLASS are the title, so that other programs find the window by its class as well as
// by its name (the overlay windows most of all, which have no other mark). GTK set its own at creation,
// before this runs. The property is Latin-1; a character outside it becomes "?".
void set_window_class(GdkWindow* native, const std::string& title) {
    gsize size = 0;
    gchar* latin1 = g_convert_with_fallback(title.c_str(), -1, "ISO-8859-1", "UTF-8", "?", nullptr, &size, nullptr);
    if (latin1 == nullptr) return;
    std::string name(latin1, size);
    g_free(latin1);
    std::string value = name + '\0' + name + '\0';
    gdk_property_change(native, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"), 8,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(value.data()),
                        static_cast<gint>(value.size()));
}

void on_realize(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GdkWindow* native = gtk_widget_get_window(widget);
    if (native == nullptr) return;
    gdk_window_set_functions(native, w->functions);
    set_window_class(native, w->title);
    if (GDK_IS_X11_WINDOW(native)) {
        std::lock_guard lock(w->impl->native_mutex);
        w->impl->native_ids[w->label] = gdk_x11_window_get_xid(native);
    }
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkBackend::Impl* impl = w->impl;
    std::string label = w->label;
    impl->forget(w);
    if (impl->host != nullptr) {
        WindowEvent event(WindowEvent::Kind::destroyed);
        impl->host->handle_window_event(label, event);
    }
}

GdkWMFunction window_functions(const WindowConfig& config) {
    int functions = GDK_FUNC_MOVE;
    if (config.resizable) functions |= GDK_FUNC_RESIZE;
    if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (config.closable) functions |= GDK_FUNC_CLOSE;
    return static_cast<GdkWMFunction>(functions);
}

// Without focus on map the window manager leaves the focus where it is; the window's own setting
// comes back afterwards for later shows.
void show_without_focus(Window& w) {
    GtkWindow* window = GTK_WINDOW(w.window);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show(w.window);
    gtk_window_set_focus_on_map(window, w.focus_on_map);
}

// Waits until the server has unmapped the window, so that another connection asking right after
// (the overlay's check that its window is hidden) sees it gone.
void hide(Window& w) {
    if (!gtk_widget_get_visible(w.window)) return;
    gtk_widget_hide(w.window);
    gdk_display_sync(gtk_widget_get_display(w.window));
}

void place(Window& w, const WindowOp::Place& place) {
    GtkWindow* window = GTK_WINDOW(w.window);
    // A fixed-size window is as large as its page asks to be, so the page asks for the new size.
    if (!w.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.view), place.width, place.height);
    gtk_window_move(window, place.x, place.y);
    gtk_window_resize(window, place.width, place.height);
}

// Click-through is an empty input shape: the pointer's events go to whatever lies below. Set on the
// widget, so GTK keeps it when it redoes the window's own shape; none means the whole window again.
void set_click_through(Window& w, bool enabled) {
    if (!enabled) {
        gtk_widget_input_shape_combine_region(w.window, nullptr);
        return;
    }
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(w.window, nothing);
    cairo_region_destroy(nothing);
}

using Rects = std::vector<WindowOp::DrawnArea::Rect>;

bool inside(const Rects& outer, const WindowOp::DrawnArea::Rect& r) {
    return std::any_of(outer.begin(), outer.end(), [&](const auto& o) {
        return r.x >= o.x && r.y >= o.y && r.x + r.width <= o.x + o.width && r.y + r.height <= o.y + o.height;
    });
}

// A piece shows something in every square of this size (a faint ring, a corner, a line of text): a square
// that would show plain black is a layer, or a tile of one, that WebKit has not painted yet, or a piece
// still at the start of its fade-in.
constexpr int kPaintCell = 16;

// Whether some pixel of the cell has a colour: the screen shows the colour channels as they are.
bool cell_drawn(const unsigned char* data, int stride, int x, int y, int width, int height) {
    for (int row = y; row < y + height; ++row) {
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        for (int col = x; col < x + width; ++col) {
            if ((pixels[col] & 0xffffffu) != 0) return true;
        }
    }
    return false;
}

enum class Paint { drawn, not_yet, outside };

// Whether the paint under way (`cr`, the page's frame just drawn into it) holds rectangle `r` of the window
// drawn: a colour in every square of it.
Paint painted(cairo_t* cr, const WindowOp::DrawnArea::Rect& r) {
    // Only what the paint covers is drawn in it, and only that reaches the window.
    cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
    cairo_region_t* covered = cairo_region_create();
    for (int i = 0; clip->status == CAIRO_STATUS_SUCCESS && i < clip->num_rectangles; ++i) {
        const cairo_rectangle_t& c = clip->rectangles[i];
        cairo_rectangle_int_t box{static_cast<int>(c.x), static_cast<int>(c.y), static_cast<int>(c.width),
                                  static_cast<int>(c.height)};
        cairo_region_union_rectangle(covered, &box);
    }
    cairo_rectangle_list_destroy(clip);
    cairo_rectangle_int_t wanted{r.x, r.y, r.width, r.height};
    const bool in_paint = cairo_region_contains_rectangle(covered, &wanted) == CAIRO_REGION_OVERLAP_IN;
    cairo_region_destroy(covered);
    if (!in_paint) return Paint::outside;
    double x = r.x;
    double y = r.y;
    cairo_user_to_device(cr, &x, &y);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, r.width, r.height);
    cairo_t* copy = cairo_create(image);
    cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(copy, cairo_get_target(cr), -x, -y);
    cairo_paint(copy);
    cairo_destroy(copy);
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    bool drawn = data != nullptr;
    for (int cell_y = 0; drawn && cell_y < r.height; cell_y += kPaintCell) {
        for (int cell_x = 0; drawn && cell_x < r.width; cell_x += kPaintCell) {
            drawn = cell_drawn(data, stride, cell_x, cell_y, std::min(kPaintCell, r.width - cell_x),
                               std::min(kPaintCell, r.height - cell_y));
        }
    }
    cairo_surface_destroy(image);
    return drawn ? Paint::drawn : Paint::not_yet;
}

// Set through Xlib, as GDK drops an empty shape (a page that draws nothing yet).
void set_shape(Window& w, Rects* rects) {
    GdkWindow* native = gtk_widget_get_window(w.window);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(native));
    const ::Window xid = gdk_x11_window_get_xid(native);
    if (rects == nullptr) {
        w.shape.reset();
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    w.shape = *rects;
    // What the shape uncovers keeps the screen's pixels (the game) until the paint lands, instead of being
    // filled with the window's background, a transparent colour that shows black.
    XSetWindowBackgroundPixmap(display, xid, None);
    std::vector<XRectangle> xrects;
    for (const auto& r : *rects) {
        xrects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                          static_cast<unsigned short>(r.height)});
    }
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, xrects.data(), static_cast<int>(xrects.size()), ShapeSet,
                            Unsorted);
}

// The screen is composited while a compositing manager holds its _NET_WM_CM_S<n> selection; GDK watches
// that owner and tells when it changes. Without one, the server draws a transparent window's pixels as
// they are, so its transparent parts would show black over what lies below: the window is cut to what
// its page draws. Only a change is sent, as every new shape makes the server repaint below it.
// A rectangle that uncovers more is let in only by a paint of the window that holds it drawn, ahead of
// that paint's pixels (see `on_view_drawn`): the page reports after its frames, but WebKit may hand a frame
// over later, or paint a new piece's layer later still. Until then the window is cut to the rest. One that
// only takes area away goes at once. `cr` is the paint under way, if any.
void apply_drawn_area(Window& w, cairo_t* cr = nullptr) {
    GdkWindow* native = gtk_widget_get_window(w.window);
    if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return;
    w.shape_waits_for_paint = false;
    if (!w.drawn_area || gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
        if (w.shape) set_shape(w, nullptr);
        return;
    }
    Rects shown;
    // Without a paint under way, or with one that does not cover it all, the page is painted whole next.
    bool paint_all = cr == nullptr;
    const int window_width = gdk_window_get_width(native), window_height = gdk_window_get_height(native);
    for (auto r : *w.drawn_area) {
        // Rounding at a fractional scale can carry a piece at the edge past the window; no paint covers that
        // part, so it would wait for ever.
        r.width = std::min(r.x + r.width, window_width) - r.x;
        r.height = std::min(r.y + r.height, window_height) - r.y;
        if (r.width <= 0 || r.height <= 0) continue;
        const bool was_shown = !w.shape || inside(*w.shape, r);
        const Paint paint = cr != nullptr ? painted(cr, r) : Paint::outside;
        // A shown piece that this paint draws again must still be drawn: WebKit may paint its layer anew
        // (an image that failed, a new size) a frame or more after dropping the old one.
        if (paint == Paint::drawn || (was_shown && paint == Paint::outside)) {
            shown.push_back(r);
        } else {
            w.shape_waits_for_paint = true;
            paint_all = paint_all || paint == Paint::outside;
        }
    }
    if (shown != w.shape) set_shape(w, &shown);
    // What the page has not drawn yet comes with its next frame, which WebKit paints.
    if (w.shape_waits_for_paint && paint_all) gtk_widget_queue_draw(GTK_WIDGET(w.view));
}

// The page's frame is drawn into the window's paint, which has not reached the window yet.
gboolean on_view_drawn(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->shape) apply_drawn_area(*w, cr);
    return FALSE;
}

void on_composited_changed(GdkScreen*, gpointer data) { static_cast<GtkBackend::Impl*>(data)->follow_compositing(); }

void set_drawn_area(Window& w, const WindowOp::DrawnArea& drawn) {
    GtkBackend::Impl& impl = *w.impl;
    if (impl.compositing_handler == 0) {
        impl.compositing_screen = gtk_widget_get_screen(w.window);
        impl.compositing_handler =
            g_signal_connect(impl.compositing_screen, "composited-changed", G_CALLBACK(on_composited_changed), &impl);
    }
    w.drawn_area = drawn.rects;
    apply_drawn_area(w);
}

void raise_window(Window& w) {
    if (GdkWindow* native = gtk_widget_get_window(w.window)) gdk_window_raise(native);
}

// The window of this backend's table with that X id, if any.
Window* table_window(GtkBackend::Impl& impl, ::Window xid) {
    for (auto& [label, other] : impl.windows) {
        if (other->window == nullptr) continue;
        GdkWindow* native = gtk_widget_get_window(other->window);
        if (native != nullptr && GDK_IS_X11_WINDOW(native) && gdk_x11_window_get_xid(native) == xid) {
            return other.get();
        }
    }
    return nullptr;
}

// A popup has no window manager to keep it above, so each later request checks the stack again. It is raised
// only when a shown window that is not kept above lies over it, and the kept-above windows that were over it
// are raised after it in their order: asked on every placement, a group that is already on top is left alone,
// as each restack makes a compositor redraw and can show the group's windows out of order for a moment.
void keep_above(Window& w, bool enabled) {
    const bool joins = enabled && !w.kept_above;
    if (w.kept_above != enabled) gtk_window_set_keep_above(GTK_WINDOW(w.window), enabled);
    w.kept_above = enabled;
    if (!enabled) return;
    GdkWindow* native = gtk_widget_get_window(w.window);
    if (native == nullptr) return;
    // A window that is newly kept above goes over the others that are.
    if (joins || !GDK_IS_X11_WINDOW(native)) {
        gdk_window_raise(native);
        return;
    }
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(native));
    const ::Window self = gdk_x11_window_get_xid(native);
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, gdk_x11_window_get_xid(gdk_screen_get_root_window(gdk_window_get_screen(native))), &root,
                   &parent, &children, &count) == 0) {
        gdk_window_raise(native);
        return;
    }
    std::vector<::Window> stack(children, children + count);  // bottom to top
    if (children != nullptr) XFree(children);
    auto at = std::find(stack.begin(), stack.end(), self);
    if (at == stack.end()) {
        gdk_window_raise(native);
        return;
    }
    std::vector<Window*> group_above;
    bool covered = false;
    for (auto it = std::next(at); it != stack.end(); ++it) {
        Window* own = table_window(*w.impl, *it);
        if (own != nullptr && own->kept_above) {
            group_above.push_back(own);
            continue;
        }
        if (covered) continue;
        // The toolkit's own windows outside the table (a page's tooltip, a menu) are never in the way:
        // raising the overlay over the controls' tooltip would hide it on every pass.
        if (own == nullptr && gdk_x11_window_lookup_for_display(gdk_window_get_display(native), *it) != nullptr) {
            continue;
        }
        // Windows that are not shown cover nothing.
        XWindowAttributes attributes{};
        gdk_x11_display_error_trap_push(gdk_window_get_display(native));
        const bool known = XGetWindowAttributes(display, *it, &attributes) != 0;
        gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(native));
        covered = known && attributes.map_state == IsViewable;
    }
    if (!covered) return;
    gdk_window_raise(native);
    for (Window* other : group_above) raise_window(*other);
}

// A difference this large between where a move aimed and where the window went is the window manager's own
// choice (a screen edge, a snap), not an error to learn.
constexpr int kMoveErrorLimit = 8;
constexpr int kMoveCorrections = 2;

// GTK sends no request for the position it asked for last, and then no configure comes back: a move is only
// asked where the window is not, aimed elsewhere than the last one.
void ask_move(Window& w) {
    Window::Move& m = w.move;
    const int x = m.frame_x + m.target_x - m.origin_x - w.move_error_x;
    const int y = m.frame_y + m.target_y - m.origin_y - w.move_error_y;
    if ((m.target_x == m.at_x && m.target_y == m.at_y) || (x == w.move_request_x && y == w.move_request_y)) return;
    m.asked = true;
    m.asked_x = m.target_x;
    m.asked_y = m.target_y;
    w.move_request_x = x;
    w.move_request_y = y;
    gtk_window_move(GTK_WINDOW(w.window), x, y);
}

// One move in flight at a time: its answer tells what the window manager made of it.
void follow_pointer(Window& w, int root_x, int root_y) {
    Window::Move& m = w.move;
    m.target_x = m.origin_x + root_x - m.pointer_x;
    m.target_y = m.origin_y + root_y - m.pointer_y;
    m.corrections = 0;
    if (!m.asked) ask_move(w);
}

void stop_following(Window& w) {
    if (!w.move.following) return;
    w.move.following = false;
    if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window))) gdk_seat_ungrab(seat);
}

// A configure after a move asked of the window manager: where the window went, against where it was aimed.
void move_answered(Window& w) {
    Window::Move& m = w.move;
    GdkWindow* native = gtk_widget_get_window(w.window);
    if (!m.asked || native == nullptr) return;
    m.asked = false;
    gint x = 0;
    gint y = 0;
    gdk_window_get_origin(native, &x, &y);
    m.at_x = x;
    m.at_y = y;
    const int off_x = x - m.asked_x;
    const int off_y = y - m.asked_y;
    const bool near = std::abs(off_x) <= kMoveErrorLimit && std::abs(off_y) <= kMoveErrorLimit;
    if (near) {
        w.move_error_x += off_x;
        w.move_error_y += off_y;
    }
    if (x == m.target_x && y == m.target_y) return;
    if (m.target_x != m.asked_x || m.target_y != m.asked_y) {
        ask_move(w);  // the pointer went on meanwhile
    } else if (near && m.corrections < kMoveCorrections) {
        m.corrections += 1;
        ask_move(w);
    }
}

gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        w->press_x = static_cast<int>(event->x_root);
        w->press_y = static_cast<int>(event->y_root);
    }
    return FALSE;
}

gboolean on_move_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->move.following) return FALSE;
    follow_pointer(*w, static_cast<int>(event->x_root), static_cast<int>(event->y_root));
    // A release that never reached us (taken by another grab) ends the move at the next motion.
    if ((event->state & GDK_BUTTON1_MASK) == 0) stop_following(*w);
    return TRUE;
}

gboolean on_move_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->move.following) return FALSE;
    if (event->button != GDK_BUTTON_PRIMARY) return TRUE;
    follow_pointer(*w, static_cast<int>(event->x_root), static_cast<int>(event->y_root));
    stop_following(*w);
    return TRUE;
}

gboolean on_move_grab_broken(GtkWidget*, GdkEventGrabBroken*, gpointer data) {
    stop_following(*static_cast<Window*>(data));
    return FALSE;
}

// Whether the window manager moves a window itself when asked (_NET_WM_MOVERESIZE). Without it GTK moves
// the window in its stead, from the frame's corner to the client's: off by the frame's border.
bool window_manager_moves(GtkWidget* widget) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    return !GDK_IS_X11_SCREEN(screen) ||
           gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_MOVERESIZE"));
}

// The pointer is ours until the release; every motion moves the window by the pointer's delta from the press.
Result<void> start_own_move(Window& w, GdkSeat* seat, GdkDevice* pointer) {
    Window::Move& m = w.move;
    if (m.following) return ok();
    GdkWindow* native = gtk_widget_get_window(w.window);
    if (gdk_seat_grab(seat, native, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr) !=
        GDK_GRAB_SUCCESS) {
        return err("another program holds the pointer; window " + w.label + " cannot be dragged now");
    }
    m.following = true;
    // Released before the grab took: its release went elsewhere.
    GdkModifierType buttons{};
    gdk_device_get_state(pointer, native, nullptr, &buttons);
    if ((buttons & GDK_BUTTON1_MASK) == 0) {
        stop_following(w);
        return ok();
    }
    m.asked = false;
    m.pointer_x = w.press_x;
    m.pointer_y = w.press_y;
    gdk_window_get_origin(native, &m.origin_x, &m.origin_y);
    m.at_x = m.origin_x;
    m.at_y = m.origin_y;
    gtk_window_get_position(GTK_WINDOW(w.window), &m.frame_x, &m.frame_y);
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    follow_pointer(w, x, y);
    return ok();
}

Result<void> start_dragging(Window& w) {
    if (!gtk_widget_get_visible(w.window)) return err("window " + w.label + " is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return err("there is no pointer to drag window " + w.label + " with");
    // The page asks after its press reached it; a press already released by then (a quick click) must not
    // start a move, or the window would follow the pointer with no button held.
    GdkModifierType buttons{};
    gdk_device_get_state(pointer, gtk_widget_get_window(w.window), nullptr, &buttons);
    if ((buttons & GDK_BUTTON1_MASK) == 0) return ok();
    if (!window_manager_moves(w.window)) return start_own_move(w, seat, pointer);
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
    return ok();
}

}  // namespace

void GtkBackend::Impl::follow_compositing() {
    for (auto& [label, w] : windows) {
        if (w->window != nullptr && w->drawn_area) apply_drawn_area(*w);
    }
}

Result<void> GtkBackend::create_window(const WindowConfig& config) {
    Impl& s = *impl_;
    if (!s.initialised) return err(s.init_error);
    if (s.windows.count(config.label) != 0) return err("a window labelled " + config.label + " already exists");

    // No window manager handles a popup: it is never focused, and only `place` moves or sizes it.
    const bool popup = config.kind == WindowKind::popup;
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->impl = &s;
    w->label = config.label;
    w->title = config.title;
    w->popup = popup;
    w->closable = config.closable;
    w->focusable = config.focusable && !popup;
    w->focus_on_map = w->focusable && config.focus;
    w->resizable = config.resizable || popup;
    w->functions = window_functions(config);

    GtkWidget* widget = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    w->window = widget;
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_resizable(window, w->resizable);
    gtk_window_set_deletable(window, config.closable);
    if (!w->focusable) gtk_window_set_accept_focus(window, FALSE);
    if (!w->focus_on_map) gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
    if (w->resizable) gtk_window_set_default_size(window, config.width, config.height);
    if (config.transparent) {
        // Without a compositor the alpha shows as black; a drawn area cuts the window to what the page draws.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
            gtk_widget_set_visual(widget, rgba);
        }
        gtk_widget_set_app_paintable(widget, TRUE);
    }

    s.add_web_view(*w, config);
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect_after(widget, "realize", G_CALLBACK(on_realize), w);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(widget, "motion-notify-event", G_CALLBACK(on_move_motion), w);
    g_signal_connect(widget, "button-release-event", G_CALLBACK(on_move_release), w);
    g_signal_connect(widget, "grab-broken-event", G_CALLBACK(on_move_grab_broken), w);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_view_press), w);
    g_signal_connect_after(w->view, "draw", G_CALLBACK(on_view_drawn), w);
    s.windows.emplace(config.label, std::move(owned));

    gtk_widget_show(GTK_WIDGET(w->view));
    if (config.visible) {
        gtk_widget_show(widget);
        if (w->focus_on_map) gtk_window_present(window);
    } else {
        // Realized even while hidden, so its native id is known and a close request reaches it.
        gtk_widget_realize(widget);
    }
    s.load_page(*w, config.url);
    return ok();
}

Result<void> GtkBackend::window_op(const std::string& label, const WindowOp& op) {
    Window* w = impl_->find(label);
    if (w == nullptr) return err("window not found: " + label);
    if (auto checked = check_window_op(label, op); !checked) return checked;
    // The one operation that can fail here; every other one is a request the window system carries out.
    if (op.get<WindowOp::StartDragging>() != nullptr) return start_dragging(*w);
    GtkWindow* window = GTK_WINDOW(w->window);
    visit(
        op,
        [&](const WindowOp::Show&) {
            gtk_widget_show(w->window);
            if (w->focusable) gtk_window_present(window);
        },
        [&](const WindowOp::Hide&) { hide(*w); }, [&](const WindowOp::Minimize&) { gtk_window_iconify(window); },
        [&](const WindowOp::Unminimize&) { gtk_window_deiconify(window); },
        // Presenting would hand a popup the input focus, which it never takes.
        [&](const WindowOp::SetFocus&) { w->popup ? raise_window(*w) : gtk_window_present(window); },
        [](const WindowOp::StartDragging&) {},
        // The same request the window manager's close button makes, so the close hook decides.
        [&](const WindowOp::Close&) { gtk_window_close(window); },
        [&](const WindowOp::ShowWithoutFocus&) { show_without_focus(*w); },
        [&](const WindowOp::Place& p) { place(*w, p); },
        [&](const WindowOp::ClickThrough& c) { set_click_through(*w, c.enabled); },
        [&](const WindowOp::KeepAbove& k) { keep_above(*w, k.enabled); },
        [&](const WindowOp::DrawnArea& d) { set_drawn_area(*w, d); },
        [&](const WindowOp::Reload&) {
            if (w->notice == nullptr) impl_->load_page(*w, w->url);
        },
        // Every page of the process then hears of its end by the API, and loads afresh (gtk_web_view.cpp).
        [&](const WindowOp::NewWebProcess&) {
            if (w->notice == nullptr) webkit_web_view_terminate_web_process(w->view);
        },
        [&](const WindowOp::ShowNotice& n) { impl_->show_notice(*w, n.text); });
    return ok();
}

Result<unsigned long> GtkBackend::native_window(const std::string& label) {
    std::lock_guard lock(impl_->native_mutex);
    auto it = impl_->native_ids.find(label);
    if (it == impl_->native_ids.end()) return err("window not found: " + label);
    return it->second;
}

}  // namespace quellix::shell
