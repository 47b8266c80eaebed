/*
 * Implements the window shell with GTK and a WebKit view. Init connects to the display; Run then
 * builds an undecorated window showing options.url and blocks in gtk_main until the window is
 * destroyed. Calls from other threads are carried onto the GTK thread: by OnUiThread when they
 * wait for a result, and by a bare idle callback in Present. Window events reach the WindowEvents
 * callbacks stored by Run, on the GTK thread. The destroy handler clears window_, reports closing
 * and ends the loop.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>

#include "platform/window.h"

namespace platform {
namespace {

// Runs fn on the GTK thread and waits for its result; straight away when already there.
template <typename R>
R OnUiThread(std::function<R()> fn) {
  // On the thread that owns the default main context, fn runs at once; queuing it would wait on an
  // idle callback that only this same thread could run.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  // g_idle_add takes one raw pointer, so a heap copy of the shared_ptr keeps the task alive until
  // the callback deletes it.
  auto* holder = new std::shared_ptr<std::packaged_task<R()>>(task);
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* h = static_cast<std::shared_ptr<std::packaged_task<R()>>*>(p);
        (**h)();
        delete h;
        return G_SOURCE_REMOVE;
      },
      holder);
  // Blocks until the GTK loop runs the task; an exception thrown by fn is rethrown here through
  // the future.
  return fut.get();
}

class GtkShell : public WindowShell {
 public:
  core::Status Init() override {
    // gtk_init_check returns false instead of aborting when no display can be opened, which lets
    // the error suggest serving in a browser.
    if (!gtk_init_check(nullptr, nullptr)) {
      return core::Fail("无法连接图形显示 (未设置 DISPLAY/WAYLAND_DISPLAY?)，可改用 --serve 在浏览器中打开");
    }
    initialised_ = true;
    return core::Ok();
  }

  core::Status Run(const WindowOptions& options, const WindowEvents& events) override {
    if (!initialised_) return core::Fail("窗口尚未初始化");
    // The callbacks are copied, so they stay usable after the caller's struct is gone.
    events_ = events;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options.title.c_str());
    gtk_window_set_default_size(window_, options.width, options.height);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window_, FALSE);  // the page draws its own title bar
    gtk_window_set_resizable(window_, TRUE);

    // One page from the loopback bridge, never navigated away from: no memory cache of
    // resources and no back/forward cache in the web process, whose memory is most of the
    // window's.
    webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                       WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options.dev_tools);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    GdkRGBA bg{0, 0, 0, 1};
    webkit_web_view_set_background_color(view_, &bg);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*,
                                                            GdkEvent*, WebKitHitTestResult*,
                                                            gpointer) -> gboolean {
                       // Returning TRUE stops WebKit from showing its own menu.
                       return TRUE;  // no webview context menu: the page has its own
                     }),
                     nullptr);
    // WebKit asks for drag data while the pointer moves too: only a real drop counts.
    g_signal_connect(view_, "drag-drop", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint,
                                                         guint, gpointer self) -> gboolean {
                       // Returning FALSE leaves the drop to WebKit's own handling, which then
                       // delivers drag-data-received, where the flag is consumed.
                       static_cast<GtkShell*>(self)->dropping_ = true;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::OnDragData), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShell::OnConfigure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShell::OnState), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       // window_ is cleared before on_close runs, so any work queued from then on
                       // finds no window.
                       s->window_ = nullptr;
                       if (s->events_.on_close) s->events_.on_close();
                       // Ends gtk_main, so Run returns.
                       gtk_main_quit();
                     }),
                     this);

    webkit_web_view_load_uri(view_, options.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (options.dev_tools) {
      webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
    }
    // running_ is atomic because Quit and Present read it from other threads while gtk_main runs
    // here.
    running_ = true;
    gtk_main();
    running_ = false;
    return core::Ok();
  }

  void Quit() override {
    // Before Run reaches gtk_main, or after it returns, Quit does nothing and so never waits on a
    // loop that is not running.
    if (!running_) return;
    OnUiThread<void>([this] {
      if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    });
  }

  void Minimise() override {
    OnUiThread<void>([this] {
      if (window_) gtk_window_iconify(window_);
    });
  }

  void ToggleMaximise() override {
    OnUiThread<void>([this] {
      if (!window_) return;
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    });
  }

  void Present() override {
    if (!running_) return;
    // Nothing waits for this callback and it receives this as a raw pointer, so the shell has to
    // outlive it.
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* s = static_cast<GtkShell*>(self);
          if (s->window_) gtk_window_present(s->window_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  bool IsMaximised() override {
    return OnUiThread<bool>([this] { return window_ && gtk_window_is_maximized(window_); });
  }

  void StartDrag() override {
    OnUiThread<void>([this] {
      if (!window_) return;
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = gdk_seat_get_pointer(seat);
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // Button 1 and the pointer's root-window position start a window-manager move, as if a title
      // bar were dragged.
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    });
  }

  core::Result<std::vector<std::string>> OpenFiles(const FileDialogOptions& o) override {
    return OnUiThread<core::Result<std::vector<std::string>>>(
        [&]() -> core::Result<std::vector<std::string>> {
          GtkWidget* dlg = gtk_file_chooser_dialog_new(
              o.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
              GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
          gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), o.multiple);
          std::vector<std::string> out;
          // gtk_dialog_run spins a nested loop until the user answers; cancelling leaves out empty
          // and still succeeds.
          if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
            for (GSList* f = files; f; f = f->next) {
              out.emplace_back(static_cast<char*>(f->data));
              // Each file name and the list itself belong to the caller, so both are freed once
              // copied.
              g_free(f->data);
            }
            g_slist_free(files);
          }
          gtk_widget_destroy(dlg);
          return out;
        });
  }

  core::Result<std::string> ChooseFolder(const FileDialogOptions& o) override {
    return OnUiThread<core::Result<std::string>>([&]() -> core::Result<std::string> {
      GtkWidget* dlg = gtk_file_chooser_dialog_new(
          o.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
          GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
      std::string out;
      // Cancelling yields an empty string, not an error.
      if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
        if (name) {
          out = name;
          g_free(name);
        }
      }
      gtk_widget_destroy(dlg);
      return out;
    });
  }

 private:
  static void OnDragData(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data,
                         guint, guint, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    // drag-data-received also fires while a drag merely passes over the view. Only the call
    // following a drag-drop is taken, and resetting the flag ignores later hovers again.
    if (!s->dropping_) return;
    s->dropping_ = false;
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris) {
      for (gchar** u = uris; *u; ++u) {
        // A URI that is not a local file gives null and is skipped.
        gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
        if (file) {
          paths.emplace_back(file);
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    // on_files_dropped is called even when no path could be read.
    if (s->events_.on_files_dropped) s->events_.on_files_dropped(paths, x, y);
  }

  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    // configure-event also fires on moves, and only a change of size is reported. last_w_ and
    // last_h_ start at 0, so the first configure always reports.
    if (ev->width != s->last_w_ || ev->height != s->last_h_) {
      s->last_w_ = ev->width;
      s->last_h_ = ev->height;
      if (s->events_.on_resized) s->events_.on_resized();
    }
    // FALSE lets GTK go on handling the event.
    return FALSE;
  }

  static gboolean OnState(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    // Only a change of the maximised state is reported; minimising and other state changes are
    // ignored.
    if ((ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && s->events_.on_resized) {
      s->events_.on_resized();
    }
    return FALSE;
  }

  bool initialised_ = false;
  std::atomic<bool> running_{false};
  GtkWindow* window_ = nullptr;  // UI thread only
  WebKitWebView* view_ = nullptr;
  WindowEvents events_;
  int last_w_ = 0, last_h_ = 0;
  bool dropping_ = false;
};

}  // namespace

}  // namespace platform

// The module's one entry point, found by the loader with dlsym.
extern "C" __attribute__((visibility("default"))) platform::WindowShell* velmora_new_window_shell() {
  // The shell is made with new and belongs to the caller.
  return new platform::GtkShell();
}
