// The window with GTK 4 and WebKitGTK: application menu bar, web view,
// quit handling, size tracking, file chooser and key forwarding.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <cmath>
#include <csignal>
#include <mutex>

#include "base/error.h"
#include "base/log.h"
#include "shell/frame_keys.h"
#include "shell/frame_links.h"
#include "shell/native_keys.h"
#include "shell/native_text.h"
#include "shell/window.h"
#include "shell/window_internal.h"
#include "shell/window_state.h"

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

// Native state, used on the main thread only.
struct Native {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  bool quit_requested = false;  // set by a quit request, never cleared
  bool loop_running = false;
  // A quit waits for the page to keep open messages as drafts.
  bool asking_page = false;
  bool quit_forced = false;  // a forced request arrived while asking
  guint quit_wait_source = 0;
  gint64 quit_asked_at = 0;    // monotonic, microseconds
  bool alive_pending = false;  // a liveness question to the page is unanswered
  guint sigterm_source = 0;
  // Size tracking.
  bool tracking = false;
  std::vector<gulong> handlers;
  GdkEvent* last_key_event = nullptr;
  std::string page_origin;       // of the start URL
  guint focus_check_source = 0;  // the pending look at where the focus went
  int last_tab = 0;              // the last key: 1 Tab, -1 Shift+Tab, 0 another
};
Native native;

WindowTracker tracker;

// The web view that keys are forwarded to, set before the loop and cleared after it.
std::mutex frame_mu;  // guards frame_view
WebKitWebView* frame_view = nullptr;

// ---- quit -------------------------------------------------------------------

// A quit waits for the page to save open messages as drafts for as long as
// the page keeps answering (a slow server must not cost the user a draft);
// a page that stays silent this long is hung, and no save waits longer than
// the cap.
constexpr guint kQuitWaitSeconds = 20;
constexpr gint64 kQuitCapSeconds = 300;

// Asks the page to keep every open, changed message as a draft; the answer
// is true when nothing would be lost.
constexpr const char* kBeforeQuitScript =
    "if (typeof window.corvaneBeforeQuit !== 'function') return true;\n"
    "return (await window.corvaneBeforeQuit()) !== false;";

void end_loop() {
  native.asking_page = false;
  native.alive_pending = false;
  if (native.quit_wait_source) g_source_remove(native.quit_wait_source);
  native.quit_wait_source = 0;
  native.quit_requested = true;
  if (native.loop_running && native.loop) g_main_loop_quit(native.loop);
}

void on_page_alive(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (value) g_object_unref(value);
  if (err) {
    g_error_free(err);
    return;  // no answer: the next wait ends the quit
  }
  native.alive_pending = false;
}

gboolean on_quit_wait_over(gpointer) {
  native.quit_wait_source = 0;
  if (!native.asking_page) return G_SOURCE_REMOVE;
  bool capped = g_get_monotonic_time() - native.quit_asked_at > kQuitCapSeconds * G_USEC_PER_SEC;
  if (native.alive_pending || capped) {
    default_logger().warn("quit: the page did not answer in time; open messages may not be saved");
    end_loop();
    return G_SOURCE_REMOVE;
  }
  // Still saving: wait on while the page answers.
  native.alive_pending = true;
  webkit_web_view_evaluate_javascript(native.view, "true", -1, nullptr, nullptr, nullptr, on_page_alive, nullptr);
  native.quit_wait_source = g_timeout_add_seconds(kQuitWaitSeconds, on_quit_wait_over, nullptr);
  return G_SOURCE_REMOVE;
}

void on_page_answered(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  bool saved = true;
  if (err) {
    // A page that cannot answer holds no form to save.
    default_logger().warn("quit: asking the page failed", {{"err", err->message}});
    g_error_free(err);
  } else if (value) {
    saved = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  }
  if (value) g_object_unref(value);
  if (!native.asking_page) return;  // the wait is over, or the loop has ended
  if (saved || native.quit_forced) {
    end_loop();
    return;
  }
  // The page showed why; the window stays open with the form.
  default_logger().info("quit: cancelled, a message could not be saved as a draft");
  native.asking_page = false;
  if (native.quit_wait_source) g_source_remove(native.quit_wait_source);
  native.quit_wait_source = 0;
}

// Before the loop runs a quit only sets the flag. While it runs, the page
// first keeps open messages as drafts (see kQuitWaitSeconds); force ends the
// loop even when that failed.
void handle_quit(bool force = false) {
  if (!native.loop_running || !native.loop || !native.view) {
    end_loop();
    return;
  }
  if (force) native.quit_forced = true;
  if (native.asking_page) return;  // the first request's answer or wait ends the loop
  native.asking_page = true;
  native.alive_pending = false;
  native.quit_asked_at = g_get_monotonic_time();
  native.quit_wait_source = g_timeout_add_seconds(kQuitWaitSeconds, on_quit_wait_over, nullptr);
  webkit_web_view_call_async_javascript_function(native.view, kBeforeQuitScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_page_answered, nullptr);
}

gboolean on_sigterm(gpointer) {
  handle_quit(true);
  return G_SOURCE_CONTINUE;
}

// ---- menu -------------------------------------------------------------------

void add_action(GActionMap* map, const char* name, void (*fn)(GSimpleAction*, GVariant*, gpointer)) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(fn), nullptr);
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

void editing(const char* command) {
  if (native.view) webkit_web_view_execute_editing_command(native.view, command);
}

void build_menu(const MenuLabels& labels) {
  GActionMap* app = G_ACTION_MAP(native.app);
  add_action(app, "about", [](GSimpleAction*, GVariant*, gpointer) { menu_command(2); });
  add_action(app, "settings", [](GSimpleAction*, GVariant*, gpointer) { menu_command(1); });
  add_action(app, "quit", [](GSimpleAction*, GVariant*, gpointer) { handle_quit(); });
  add_action(app, "undo", [](GSimpleAction*, GVariant*, gpointer) { editing(WEBKIT_EDITING_COMMAND_UNDO); });
  add_action(app, "redo", [](GSimpleAction*, GVariant*, gpointer) { editing(WEBKIT_EDITING_COMMAND_REDO); });
  add_action(app, "cut", [](GSimpleAction*, GVariant*, gpointer) { editing(WEBKIT_EDITING_COMMAND_CUT); });
  add_action(app, "copy", [](GSimpleAction*, GVariant*, gpointer) { editing(WEBKIT_EDITING_COMMAND_COPY); });
  add_action(app, "paste", [](GSimpleAction*, GVariant*, gpointer) { editing(WEBKIT_EDITING_COMMAND_PASTE); });
  add_action(app, "select-all",
             [](GSimpleAction*, GVariant*, gpointer) { editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); });
  add_action(app, "minimize", [](GSimpleAction*, GVariant*, gpointer) {
    if (native.window) gtk_window_minimize(native.window);
  });
  add_action(app, "zoom", [](GSimpleAction*, GVariant*, gpointer) {
    if (!native.window) return;
    if (gtk_window_is_maximized(native.window)) {
      gtk_window_unmaximize(native.window);
    } else {
      gtk_window_maximize(native.window);
    }
  });
  // Only Settings and Quit get accelerators, on keys the page does not use:
  // every other Control key belongs to the page's own shortcuts or to the
  // web view's editing.
  for (const NativeAccelerator& a : native_accelerators()) {
    std::string accel(a.accel);
    const char* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(native.app, std::string(a.action).c_str(), accels);
  }

  auto item = [](GMenu* menu, std::string_view text, const char* action) {
    g_menu_append(menu, std::string(text).c_str(), action);
  };
  auto section = [](GMenu* menu, GMenu* sec) {
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(sec));
    g_object_unref(sec);
  };

  GMenu* bar = g_menu_new();

  GMenu* app_menu = g_menu_new();
  GMenu* s1 = g_menu_new();
  item(s1, labels[kAbout], "app.about");
  section(app_menu, s1);
  GMenu* s2 = g_menu_new();
  item(s2, labels[kSettings], "app.settings");
  section(app_menu, s2);
  GMenu* s3 = g_menu_new();
  item(s3, labels[kQuit], "app.quit");
  section(app_menu, s3);
  g_menu_append_submenu(bar, "Corvane", G_MENU_MODEL(app_menu));
  g_object_unref(app_menu);

  GMenu* edit = g_menu_new();
  GMenu* e1 = g_menu_new();
  item(e1, labels[kUndo], "app.undo");
  item(e1, labels[kRedo], "app.redo");
  section(edit, e1);
  GMenu* e2 = g_menu_new();
  item(e2, labels[kCut], "app.cut");
  item(e2, labels[kCopy], "app.copy");
  item(e2, labels[kPaste], "app.paste");
  item(e2, labels[kSelectAll], "app.select-all");
  section(edit, e2);
  g_menu_append_submenu(bar, std::string(labels[kEdit]).c_str(), G_MENU_MODEL(edit));
  g_object_unref(edit);

  GMenu* win = g_menu_new();
  item(win, labels[kMinimize], "app.minimize");
  item(win, labels[kZoom], "app.zoom");
  g_menu_append_submenu(bar, std::string(labels[kWindow]).c_str(), G_MENU_MODEL(win));
  g_object_unref(win);

  gtk_application_set_menubar(native.app, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

void prepare_native(const MenuLabels& labels) {
  native.app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(native.app), nullptr, &err)) {
    std::string reason = err ? err->message : "unknown reason";
    if (err) g_error_free(err);
    throw errorf("register application: {}", reason);
  }
  build_menu(labels);
  native.sigterm_source = g_unix_signal_add(SIGTERM, on_sigterm, nullptr);
}

// ---- size tracking ----------------------------------------------------------

bool minimized_or_fullscreen(GtkWindow* w) {
  if (gtk_window_is_fullscreen(w)) return true;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
  return surface && GDK_IS_TOPLEVEL(surface) &&
         (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
}

void report_window_state() {
  GtkWindow* w = native.window;
  if (!w || minimized_or_fullscreen(w)) return;
  int width = 0;
  int height = 0;
  if (gtk_window_is_maximized(w)) {
    // A zoomed window's size counts like any other.
    width = gtk_widget_get_width(GTK_WIDGET(w));
    height = gtk_widget_get_height(GTK_WIDGET(w));
  } else {
    gtk_window_get_default_size(w, &width, &height);
  }
  if (width <= 0 || height <= 0) return;
  tracker.record(width, height, false);
}

void on_size_notify(GObject*, GParamSpec*, gpointer) { report_window_state(); }

gboolean on_close_request(GtkWindow*, gpointer) {
  report_window_state();
  handle_quit();
  return TRUE;  // the window is destroyed after the loop, with everything else
}

GdkRectangle usable_area(GtkWindow* w) {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkMonitor* monitor = nullptr;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
  if (surface) monitor = gdk_display_get_monitor_at_surface(display, surface);
  GListModel* monitors = gdk_display_get_monitors(display);
  if (!monitor && g_list_model_get_n_items(monitors) > 0) {
    monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    g_object_unref(monitor);  // the list keeps it
  }
  if (!monitor) return area;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_MONITOR(monitor)) {
    gdk_x11_monitor_get_workarea(monitor, &area);
    return area;
  }
#endif
  gdk_monitor_get_geometry(monitor, &area);
  return area;
}

void track_window_state(GtkWindow* w) {
  if (!w) return;
  GdkRectangle area = usable_area(w);
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(w, &width, &height);
  if (area.width > 0 && area.height > 0 && (width > area.width || height > area.height)) {
    gtk_window_set_default_size(w, std::min(width, area.width), std::min(height, area.height));
  }
  native.tracking = true;
  for (const char* signal :
       {"notify::default-width", "notify::default-height", "notify::maximized", "notify::fullscreened"}) {
    native.handlers.push_back(g_signal_connect(w, signal, G_CALLBACK(on_size_notify), nullptr));
  }
  native.handlers.push_back(g_signal_connect(w, "close-request", G_CALLBACK(on_close_request), nullptr));
  report_window_state();
}

void stop_tracking() {
  if (!native.tracking) return;
  report_window_state();
  for (gulong h : native.handlers) g_signal_handler_disconnect(native.window, h);
  native.handlers.clear();
  native.tracking = false;
}

// ---- file chooser -----------------------------------------------------------

struct ChooserData {
  WebKitFileChooserRequest* request;
  GtkFileChooserNative* dialog;
};

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* d = static_cast<ChooserData*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
      GFile* f = G_FILE(g_list_model_get_item(files, i));
      if (char* p = g_file_get_path(f)) {
        paths.emplace_back(p);
        g_free(p);
      }
      g_object_unref(f);
    }
    g_object_unref(files);
    std::vector<const char*> argv;
    for (const auto& p : paths) argv.push_back(p.c_str());
    argv.push_back(nullptr);
    webkit_file_chooser_request_select_files(d->request, argv.data());
  } else {
    webkit_file_chooser_request_cancel(d->request);
  }
  g_object_unref(d->request);
  g_object_unref(d->dialog);
  delete d;
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog),
                                       webkit_file_chooser_request_get_select_multiple(request));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* d = new ChooserData{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), dialog};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), d);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

void fix_file_dialogs(WebKitWebView* view) {
  if (!view) {
    default_logger().warn("file dialogs: web view not found");
    return;
  }
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

// ---- key forwarding ---------------------------------------------------------

gboolean evaluate_frame_key(gpointer data) {
  auto* job = static_cast<std::pair<WebKitWebView*, std::string>*>(data);
  bool current;
  {
    std::lock_guard lock(frame_mu);
    current = frame_view == job->first;
  }
  // A view forgotten meanwhile (the loop has ended) gets no more keys.
  if (current) {
    webkit_web_view_evaluate_javascript(job->first, job->second.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  g_object_unref(job->first);
  delete job;
  return G_SOURCE_REMOVE;
}

void frame_key(const KeyRecord& k) {
  std::string script = frame_key_script(k);
  if (script.empty()) return;
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(frame_mu);
    if (frame_view) view = WEBKIT_WEB_VIEW(g_object_ref(frame_view));
  }
  if (!view) return;
  // Runs after the key event has reached the web view.
  g_idle_add(evaluate_frame_key, new std::pair<WebKitWebView*, std::string>(view, std::move(script)));
}

gboolean on_key_pressed(GtkEventControllerKey* controller, guint keyval, guint keycode, GdkModifierType state,
                        gpointer) {
  GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
  // One event is forwarded at most once, even when the web view hands it back.
  if (event && event == native.last_key_event) return FALSE;
  if (event) {
    if (native.last_key_event) gdk_event_unref(native.last_key_event);
    native.last_key_event = gdk_event_ref(event);
  }
  bool tab = keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_KP_Tab;
  bool plain = !(state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK));
  native.last_tab = tab && plain ? ((state & GDK_SHIFT_MASK) || keyval == GDK_KEY_ISO_Left_Tab ? -1 : 1) : 0;
  unsigned mods = 0;
  if (state & GDK_CONTROL_MASK) mods |= kControl;
  if (state & GDK_SHIFT_MASK) mods |= kShift;
  if (state & GDK_ALT_MASK) mods |= kAlt;
  if (state & GDK_SUPER_MASK) mods |= kMeta;
  KeyRecord k = key_record(keyval, keycode, mods);
  if (menu_key(k) && native.view) {
    webkit_web_view_evaluate_javascript(native.view, menu_key_script().c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return TRUE;
  }
  frame_key(k);
  return FALSE;  // every other key goes on to the web view
}

void install_frame_keys(GtkWindow* w, WebKitWebView* view) {
  {
    std::lock_guard lock(frame_mu);
    frame_view = view;
  }
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key_pressed), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(w), keys);
}

void forget_frame_keys() {
  std::lock_guard lock(frame_mu);
  frame_view = nullptr;
}

// ---- link clicks --------------------------------------------------------------

// A clicked link that leads away from the page is never followed in the
// window: its target goes to the page, which opens it the way a click in the
// page would. Anything else a frame loads is the engine's as before.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || !leaves_page(uri, native.page_origin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action)) {
    std::string script = frame_link_script(uri);
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return TRUE;
}

// Where the primary button went down in the web view: a release far from
// it ends a drag (a text selection), not a click.
struct PressPlace {
  bool down = false;
  double x = 0, y = 0;
};
PressPlace press_place;
constexpr double kClickSlop = 4;

// The place of an event in the web view's pixels.
bool view_point(GdkEvent* event, graphene_point_t* at) {
  double sx = 0, sy = 0;
  if (!native.view || !gdk_event_get_position(event, &sx, &sy)) return false;
  GtkNative* root = gtk_widget_get_native(GTK_WIDGET(native.view));
  if (!root) return false;
  double ox = 0, oy = 0;
  gtk_native_get_surface_transform(root, &ox, &oy);
  graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(sx - ox), static_cast<float>(sy - oy));
  return gtk_widget_compute_point(GTK_WIDGET(root), GTK_WIDGET(native.view), &in, at);
}

// A primary click in the web view: its place goes to the page, which opens
// a message link there. Watched before the web view has the events (its own
// click handling claims the button, so a click gesture here would never see
// the release) and always passed on.
gboolean on_view_event(GtkEventControllerLegacy*, GdkEvent* event, gpointer) {
  GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) return FALSE;
  if (gdk_button_event_get_button(event) != GDK_BUTTON_PRIMARY) return FALSE;
  graphene_point_t at;
  if (!view_point(event, &at)) return FALSE;
  if (type == GDK_BUTTON_PRESS) {
    press_place = {true, at.x, at.y};
    return FALSE;
  }
  bool click =
      press_place.down && std::abs(at.x - press_place.x) <= kClickSlop && std::abs(at.y - press_place.y) <= kClickSlop;
  press_place.down = false;
  if (!click) return FALSE;
  double zoom = webkit_web_view_get_zoom_level(native.view);
  if (zoom <= 0) zoom = 1;
  std::string script = frame_click_script(at.x / zoom, at.y / zoom);
  webkit_web_view_evaluate_javascript(native.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return FALSE;
}

void watch_view_clicks(WebKitWebView* view) {
  GtkEventController* events = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(events, GTK_PHASE_CAPTURE);
  g_signal_connect(events, "event", G_CALLBACK(on_view_event), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(view), events);
}

// ---- focus that left the page ------------------------------------------------

bool popover_shown(GtkWidget* w) {
  if (GTK_IS_POPOVER(w) && gtk_widget_get_visible(w)) return true;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
    if (popover_shown(c)) return true;
  }
  return false;
}

GtkWidget* menu_bar_of(GtkWidget* w) {
  for (; w; w = gtk_widget_get_parent(w)) {
    if (GTK_IS_POPOVER_MENU_BAR(w)) return w;
  }
  return nullptr;
}

// A widget the web view holds inside itself (the engine keeps a hidden text
// widget there), which Tab or Shift+Tab past the page's ends reaches: keys
// typed there are lost without a trace.
bool inside_view(GtkWidget* w) {
  return native.view && w && w != GTK_WIDGET(native.view) && gtk_widget_is_ancestor(w, GTK_WIDGET(native.view));
}

// A menu of the menu bar closed (Escape, or a choice) leaves the focus on
// the bar, and Tab past the page's ends leaves it in the web view's hidden
// widgets; where the page's keys would go nowhere: it goes back to the web
// view, after Tab onto the page's first control and after Shift+Tab onto
// its last, as if the page went round. Checked once the toolkit has
// finished closing the menu.
gboolean return_focus_to_page(gpointer) {
  native.focus_check_source = 0;
  if (!native.window || !native.view) return G_SOURCE_REMOVE;
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(native.window));
  GtkWidget* bar = menu_bar_of(focus);
  if (bar && popover_shown(bar)) return G_SOURCE_REMOVE;
  if (!bar && !inside_view(focus)) return G_SOURCE_REMOVE;
  gtk_widget_grab_focus(GTK_WIDGET(native.view));
  if (native.last_tab != 0) {
    webkit_web_view_evaluate_javascript(native.view, focus_edge_script(native.last_tab < 0).c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void on_focus_moved(GObject*, GParamSpec*, gpointer) {
  if (native.focus_check_source || !native.window) return;
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(native.window));
  if (!menu_bar_of(focus) && !inside_view(focus)) return;
  native.focus_check_source = g_idle_add(return_focus_to_page, nullptr);
}

// ---- window -----------------------------------------------------------------

void create_window(bool debug) {
  native.window = GTK_WINDOW(gtk_application_window_new(native.app));
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(native.window), TRUE);
  native.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(native.view);
  webkit_settings_set_enable_developer_extras(settings, debug);
  // Continuous spell checking in the page's editable fields.
  webkit_web_context_set_spell_checking_enabled(webkit_web_view_get_context(native.view), TRUE);
  gtk_window_set_child(native.window, GTK_WIDGET(native.view));
  g_signal_connect(native.window, "notify::focus-widget", G_CALLBACK(on_focus_moved), nullptr);
}

void destroy_window() {
  if (native.focus_check_source) g_source_remove(native.focus_check_source);
  native.focus_check_source = 0;
  if (native.window) gtk_window_destroy(native.window);
  native.window = nullptr;
  native.view = nullptr;
  if (native.last_key_event) gdk_event_unref(native.last_key_event);
  native.last_key_event = nullptr;
  // Let the toolkit and the web view finish their own clean-up.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

void release_app() {
  if (native.sigterm_source) g_source_remove(native.sigterm_source);
  native.sigterm_source = 0;
  if (native.loop) g_main_loop_unref(native.loop);
  native.loop = nullptr;
  if (native.app) g_object_unref(native.app);
  native.app = nullptr;
}

}  // namespace

void open_window(const std::string& start_url, bool debug, api::AppEventSink* sink, const fs::path& config_dir) {
  // The desktop file "corvane.desktop" is matched by this name.
  if (!g_get_prgname()) g_set_prgname("corvane");
  if (!gtk_init_check() || gdk_display_get_default() == nullptr) throw Error("open window: no display available");
  // prepareApp: the sink first, then the application with its menu.
  set_event_sink(sink);
  prepare_native(menu_labels(ui_language()));
  native.loop = g_main_loop_new(nullptr, FALSE);

  create_window(debug);
  if (native.quit_requested) {
    destroy_window();
    release_app();
    return;
  }
  gtk_window_set_title(native.window, "Corvane");
  WindowState state = load_window_state(config_dir);
  gtk_window_set_default_size(native.window, static_cast<int>(state.width), static_cast<int>(state.height));
  tracker.reset(state);
  track_window_state(native.window);
  fix_file_dialogs(native.view);
  install_frame_keys(native.window, native.view);
  native.page_origin = page_origin(start_url);
  g_signal_connect(native.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  watch_view_clicks(native.view);
  webkit_web_view_load_uri(native.view, start_url.c_str());

  gtk_window_present(native.window);
  native.loop_running = true;
  g_main_loop_run(native.loop);
  native.loop_running = false;

  forget_frame_keys();
  stop_tracking();
  save_tracked_window_state(config_dir, tracker);
  destroy_window();
  release_app();
}

void request_quit() {
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        handle_quit(true);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void url_event(const std::string& url) {
  if (url.empty()) return;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        deliver_url(*static_cast<std::string*>(data));
        if (native.window) {
          gtk_window_unminimize(native.window);
          gtk_window_present(native.window);
        }
        return G_SOURCE_REMOVE;
      },
      new std::string(url), [](gpointer data) { delete static_cast<std::string*>(data); });
}

}  // namespace corvane::shell
