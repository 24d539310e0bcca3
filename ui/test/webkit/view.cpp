// The program's web engine (GTK 3, WebKitGTK 4.1) in one window, driven by the page tests over
// standard input and output: one JSON request a line, one JSON answer a line, in order.
//
//   {"open": url, "script": js, "width": w, "height": h}  loads url with js run before the page's
//                                                          own scripts; answers once loaded
//   {"size": [w, h]}                                      resizes the window
//   {"eval": body}                                        runs body as an async function; answers
//                                                          its value as JSON
//   {"key": name, "shift": bool}                          presses and releases a key (GDK name)
//   {"shot": path}                                        writes what the window shows as PNG
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

// State shared by every callback through the user-data pointer: the window, its web view, the
// content manager that holds the injected script, and whether an "open" request still waits for
// its answer.
struct Driver {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // True only from an "open" request until its load finishes or fails; whichever handler sees it
    // first clears it, so each open gets a single answer and navigations the page starts itself
    // answer nothing.
    bool loading = false;
};

// Each answer is one JSON line, flushed at once so the test reading the pipe sees it without
// waiting for a buffer to fill.
void answer(const json& value) {
    std::cout << value.dump() << '\n' << std::flush;
}

// Errors use the same one-line form, as an object with an "error" key instead of "ok".
void fail(const std::string& text) {
    answer(json{{"error", text}});
}

// Earlier load stages such as started or committed are ignored; only the finish of a load begun by
// "open" answers.
void on_load(WebKitWebView*, WebKitLoadEvent event, Driver* d) {
    if (event != WEBKIT_LOAD_FINISHED || !d->loading) return;
    d->loading = false;
    answer(json{{"ok", true}});
}

// Returning TRUE marks the failure handled so no further handler runs for it.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, Driver* d) {
    if (d->loading) {
        d->loading = false;
        fail(std::string("could not load ") + uri + ": " + error->message);
    }
    return TRUE;
}

// A null value means the function threw or its promise rejected, and the error text is answered;
// an undefined result answers {"ok": true} with no "value" key.
void on_evaluated(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value == nullptr) {
        fail(error->message);
        g_error_free(error);
        return;
    }
    json out{{"ok", true}};
    if (!jsc_value_is_undefined(value)) {
        // The value is serialized without indentation and parsed back so it nests as JSON in the
        // answer; a null text becomes JSON null.
        gchar* text = jsc_value_to_json(value, 0);
        out["value"] = text != nullptr ? json::parse(text) : json();
        g_free(text);
    }
    g_object_unref(value);
    answer(out);
}

// The path is the copy made by handle, since the request string is gone by now; it is freed here
// on every branch.
void on_snapshot(GObject* view, GAsyncResult* result, gpointer path) {
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    auto* file = static_cast<gchar*>(path);
    if (surface == nullptr) {
        fail(error->message);
        g_error_free(error);
    } else if (cairo_surface_write_to_png(surface, file) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        fail(std::string("could not write ") + file);
    } else {
        cairo_surface_destroy(surface);
        answer(json{{"ok", true}});
    }
    g_free(file);
}

// A key as the window system delivers it: to the focused toplevel, with its hardware code.
void press(Driver* d, const std::string& name, bool shift) {
    // Unknown names give GDK_KEY_VoidSymbol; a known keyval with no keymap entry also fails,
    // because a hardware code is needed.
    const guint keyval = gdk_keyval_from_name(name.c_str());
    GdkDisplay* display = gtk_widget_get_display(d->window);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (keyval == GDK_KEY_VoidSymbol ||
        !gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                           &count)) {
        fail("no such key: " + name);
        return;
    }
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // The window gets its own reference because freeing the event releases one.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d->window)));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        // Shift is the only modifier the event can carry.
        event->key.state = shift ? GDK_SHIFT_MASK : 0;
        // The first keymap entry supplies the hardware code and group, e.g. the unshifted position
        // of the key.
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
        gdk_event_set_device(event, keyboard);
        // Dispatched synchronously, so both press and release are handled before the answer is
        // written.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
    answer(json{{"ok", true}});
}

// Without a window manager nothing tells the window it is the active one, and a page in an
// inactive window shows no focus.
void activate(Driver* d) {
    // A focus-in on the toplevel makes the window count as active; the view then takes keyboard
    // focus inside it.
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d->window)));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = TRUE;
    gdk_event_set_device(
        event,
        gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(d->window))));
    gtk_main_do_event(event);
    gdk_event_free(event);
    gtk_widget_grab_focus(GTK_WIDGET(d->view));
}

void handle(Driver* d, const json& request) {
    if (request.contains("open")) {
        // Dropping earlier scripts keeps one page's script from running on the next page loaded.
        webkit_user_content_manager_remove_all_scripts(d->content);
        const std::string script = request.value("script", "");
        // Injected into the top frame only, at document start, so it runs before the page's own
        // scripts.
        WebKitUserScript* user =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(d->content, user);
        webkit_user_script_unref(user);
        // Missing sizes fall back to 1280 by 800, the window's default size.
        gtk_window_resize(GTK_WINDOW(d->window), request.value("width", 1280),
                          request.value("height", 800));
        // Set before starting the load so the load's signals find it.
        d->loading = true;
        webkit_web_view_load_uri(d->view, request["open"].get<std::string>().c_str());
        // Activation writes no answer; the answer comes later from on_load or on_load_failed.
        activate(d);
    } else if (request.contains("size")) {
        // Answers at once, without waiting for the window to take the new size.
        gtk_window_resize(GTK_WINDOW(d->window), request["size"][0].get<int>(),
                          request["size"][1].get<int>());
        answer(json{{"ok", true}});
    } else if (request.contains("eval")) {
        const std::string body = request["eval"].get<std::string>();
        // Length -1 means the body is NUL-terminated; no arguments are passed, and a returned
        // promise is awaited before on_evaluated runs.
        webkit_web_view_call_async_javascript_function(d->view, body.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, on_evaluated, nullptr);
    } else if (request.contains("key")) {
        press(d, request["key"].get<std::string>(), request.value("shift", false));
    } else if (request.contains("shot")) {
        // Only the visible region is captured, matching what the window shows.
        webkit_web_view_get_snapshot(d->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                                     g_strdup(request["shot"].get<std::string>().c_str()));
    } else {
        fail("unknown request");
    }
}

// Reads one line per call; end of input or a read error leaves the main loop, which ends the
// program.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    // A call with no full line yet waits for the next one.
    if (line == nullptr) return G_SOURCE_CONTINUE;
    // The line keeps its newline, which the JSON parser accepts as trailing whitespace.
    std::string text(line, length);
    g_free(line);
    // Parse errors and wrong value types in a request become error answers instead of ending the
    // program.
    try {
        handle(static_cast<Driver*>(data), json::parse(text));
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program starts its engine: no GL, frames through memory.
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    Driver d;
    // An ephemeral context keeps no cookies or cache on disk between runs.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    d.content = webkit_user_content_manager_new();
    d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", d.content, nullptr));
    g_signal_connect(d.view, "load-changed", G_CALLBACK(on_load), &d);
    g_signal_connect(d.view, "load-failed", G_CALLBACK(on_load_failed), &d);
    d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(d.window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));
    gtk_widget_show_all(d.window);

    // Descriptor 0 is standard input; watching G_IO_HUP as well wakes the watch when input closes,
    // so the read sees end of file.
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, &d);
    // Tells the tests the window is up before they send their first request.
    answer(json{{"ready", true}});
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
