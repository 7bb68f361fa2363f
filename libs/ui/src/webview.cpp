#include "ui/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "async/glib.h"
#include "page.h"
#include "ui/files.h"
#include "ui/runtime.h"

namespace ui {

namespace {
GtkWindow* g_main_window = nullptr;
}

GtkWindow* main_window() { return g_main_window; }

struct WebWindow::Impl {
  // The window whose picture roots the file scheme serves (one at a time).
  static Impl*& file_window() {
    static Impl* open = nullptr;
    return open;
  }
  WindowOptions opts;
  std::function<Element()> root;
  WebKitWebContext* ctx = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Runtime> rt;
  bool ready = false;
  guint idle = 0;
  std::function<void()> ready_fn, applied_fn, closed_fn;
  std::function<void(const std::string&)> sent_fn;

  std::string origin() const { return opts.scheme + "://app/"; }

  void send(std::string patch) {
    if (patch.empty() || !view) return;
    if (sent_fn) sent_fn(patch);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(patch.c_str()));
    // WebKit only reads the arguments and never sinks them: owned here, or
    // every patch (the whole text) would leak.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&b));
    webkit_web_view_call_async_javascript_function(
        view, "return window.__fw.apply(p);", -1, args, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (err) {
            std::fprintf(stderr, "ui: the page failed to apply a patch: %s\n", err->message);
            g_error_free(err);
            return;
          }
          if (v) g_object_unref(v);
          auto* impl = static_cast<Impl*>(self);
          if (impl->applied_fn) impl->applied_fn();
        },
        this);
    g_variant_unref(args);
  }

  void flush_now() {
    idle = 0;
    std::string patch = rt->flush();
    if (ready) send(std::move(patch));
  }

  void request_flush() {
    if (idle) return;
    idle = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) {
          static_cast<Impl*>(self)->flush_now();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void on_message(const char* text) {
    if (!rt) return;
    MessageResult r = rt->handle_message(text);
    if (r == MessageResult::Ready) {
      ready = true;
      send(rt->remount());
      if (ready_fn) ready_fn();
    }
  }

  static void serve(WebKitURISchemeRequest* req, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* path = webkit_uri_scheme_request_get_path(req);
    bool is_script = path && std::strcmp(path, page::kScriptPath) == 0;
    std::string body = is_script ? std::string(page::script()) : page::document(impl->opts.title, impl->opts.background);
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(resp, is_script ? "text/javascript; charset=utf-8"
                                                                : "text/html; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", page::csp().c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A picture for the page: only from the allowed directories. The file is
  // opened here and read by WebKit asynchronously.
  static void serve_file(WebKitURISchemeRequest* req, gpointer) {
    Impl* impl = file_window();
    auto served = impl ? resolve_file_address(webkit_uri_scheme_request_get_uri(req), impl->opts.file_roots)
                       : base::Result<ServedFile>(base::Error("no window serves pictures"));
    GError* err = nullptr;
    if (!served) {
      err = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", served.error().message().c_str());
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    GFile* file = g_file_new_for_path(served->path.c_str());
    GFileInputStream* in = g_file_read(file, nullptr, &err);
    GFileInfo* info = in ? g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, &err) : nullptr;
    g_object_unref(file);
    if (!info) {
      if (in) g_object_unref(in);
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(in), static_cast<gint64>(g_file_info_get_size(info)));
    g_object_unref(info);
    webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The address names the file's identity: what it serves never changes.
    soup_message_headers_append(headers, "Cache-Control", "max-age=31536000, immutable");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
  }

  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      std::string o = impl->origin();
      if (!uri || std::strncmp(uri, o.c_str(), o.size()) != 0) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    if (!v || !jsc_value_is_string(v)) return;
    char* s = jsc_value_to_string(v);
    static_cast<Impl*>(self)->on_message(s);
    g_free(s);
  }

  // Runs before the view sees the key, so the page cannot swallow these.
  static gboolean desktop_key(GtkWidget* w, GdkEventKey* e, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    guint mods = e->state & gtk_accelerator_get_default_mod_mask();
    guint key = gdk_keyval_to_lower(e->keyval);
    if (mods == GDK_CONTROL_MASK && (key == GDK_KEY_q || key == GDK_KEY_w)) {
      gtk_widget_destroy(w);
      return TRUE;
    }
    if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Left || key == GDK_KEY_KP_Left) && impl->view) {
      if (webkit_web_view_can_go_back(impl->view)) webkit_web_view_go_back(impl->view);
      return TRUE;
    }
    if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Right || key == GDK_KEY_KP_Right) && impl->view) {
      if (webkit_web_view_can_go_forward(impl->view)) webkit_web_view_go_forward(impl->view);
      return TRUE;
    }
    return FALSE;
  }

  // The view and the window around it.
  WebKitWebView* create_view(bool automation) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::fw", G_CALLBACK(message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "fw");
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    GdkRGBA bg;
    if (!opts.background.empty() && gdk_rgba_parse(&bg, opts.background.c_str())) {
      webkit_web_view_set_background_color(view, &bg);
    }
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(s, automation);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, automation);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide), this);
    // A new document has no tree until its script says it is ready.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_STARTED) static_cast<Impl*>(self)->ready = false;
                     }),
                     this);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       if (impl->window) gtk_widget_destroy(impl->window);
                     }),
                     this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), opts.width, opts.height);
    if (!opts.background.empty()) {
      GdkRGBA bg;
      if (gdk_rgba_parse(&bg, opts.background.c_str())) {
        GtkCssProvider* css = gtk_css_provider_new();
        char* color = gdk_rgba_to_string(&bg);
        std::string rule = std::string("window { background-color: ") + color + "; }";
        g_free(color);
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
      }
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       impl->window = nullptr;
                       impl->view = nullptr;
                       impl->ready = false;
                       g_main_window = nullptr;
                       if (impl->closed_fn) impl->closed_fn();
                     }),
                     this);
    if (opts.desktop_keys) g_signal_connect(window, "key-press-event", G_CALLBACK(desktop_key), this);
    g_main_window = GTK_WINDOW(window);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, origin().c_str());
    return view;
  }
};

WebWindow::WebWindow(WindowOptions opts, std::function<Element()> root) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.opts = std::move(opts);
  im.root = std::move(root);
  im.rt = std::make_unique<Runtime>(im.root, "/", [p = &im] { p->request_flush(); });
  im.rt->set_executor(async::glib_executor());
  im.ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(im.ctx, im.opts.scheme.c_str(), &Impl::serve, &im, nullptr);
  // The default context keeps a scheme's first handler for the whole process,
  // so the picture scheme is registered once and serves the open window's roots.
  Impl::file_window() = &im;
  static const bool file_scheme = [&] {
    webkit_web_context_register_uri_scheme(im.ctx, kFileScheme, &Impl::serve_file, nullptr, nullptr);
    return true;
  }();
  (void)file_scheme;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(im.ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, im.opts.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
  if (im.opts.allow_automation) {
    webkit_web_context_set_automation_allowed(im.ctx, TRUE);
    g_signal_connect(im.ctx, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, impl->opts.title.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* impl = static_cast<Impl*>(self);
                                          if (impl->view) return impl->view;
                                          return impl->create_view(true);
                                        }),
                                        impl);
                     }),
                     &im);
  } else {
    im.create_view(false);
  }
}

WebWindow::~WebWindow() {
  if (Impl::file_window() == impl_.get()) Impl::file_window() = nullptr;
  if (impl_->idle) g_source_remove(impl_->idle);
  if (impl_->window) {
    GtkWidget* w = impl_->window;
    impl_->closed_fn = nullptr;
    gtk_widget_destroy(w);
  }
}

GtkWindow* WebWindow::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* WebWindow::view() const { return impl_->view; }
void WebWindow::on_ready(std::function<void()> fn) { impl_->ready_fn = std::move(fn); }
void WebWindow::on_patch_sent(std::function<void(const std::string&)> fn) { impl_->sent_fn = std::move(fn); }
void WebWindow::on_patch_applied(std::function<void()> fn) { impl_->applied_fn = std::move(fn); }
void WebWindow::on_closed(std::function<void()> fn) { impl_->closed_fn = std::move(fn); }

void WebWindow::run_script(const std::string& js) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

int run_window(WindowOptions opts, std::function<Element()> root) {
  WebWindow w(std::move(opts), std::move(root));
  w.on_closed([] { gtk_main_quit(); });
  gtk_main();
  return 0;
}

}  // namespace ui
