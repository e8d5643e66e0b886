/* The floor for the start-up, avatar and idle benchmarks: the least a GTK 3 + WebKitGTK 4.1
 * program needs to show one 960 x 600 window with a page. Without an argument the page is one
 * line; with one, it is that URI (a file:// page may then read files beside it, as the same-model
 * floor page loads its model), and every change of the page's title is printed as "title " and the
 * title. Once the page has loaded it prints "loaded at " and the wall clock in milliseconds, as the
 * app does under SELKA_TRACE_STARTUP, and runs until it is killed. FLOOR_SIZE=WxH sets the size. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    printf("loaded at %.3f\n", (double)g_get_real_time() / 1000.0);
    fflush(stdout);
  }
}

static void on_title(WebKitWebView* view, GParamSpec* spec, gpointer data) {
  (void)spec;
  (void)data;
  printf("title %s\n", webkit_web_view_get_title(view));
  fflush(stdout);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int width = 960, height = 600;
  const char* size = g_getenv("FLOOR_SIZE");
  if (size) sscanf(size, "%dx%d", &width, &height);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (argc > 1) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>floor</p>", "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
