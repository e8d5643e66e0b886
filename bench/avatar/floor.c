/* The floor for the start-up and avatar benchmarks: the least a GTK 3 + WebKitGTK 4.1 program
 * needs to show one 960 x 600 window with a one-line page. Once the page has loaded it prints
 * "loaded at " and the wall clock in milliseconds, as the app does under SELKA_TRACE_STARTUP, and
 * runs until it is killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    printf("loaded at %.3f\n", (double)g_get_real_time() / 1000.0);
    fflush(stdout);
  }
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>floor</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
