#include "platform/linux/gtk/gtk_occlusion.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <string>

#include "platform/linux/x11/occlusion.hpp"

namespace selka::platform {

namespace {

// A window dragged across ours reports dozens of moves a second; one look after the burst
// settles is enough, and still brings the page back well within a frame or two.
constexpr guint kSettleMs = 30;

}  // namespace

Result<std::unique_ptr<WindowOcclusion>> WindowOcclusion::watch(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return fail(ErrorCode::not_available, "the window has not been realized");
  GdkDisplay* display = gdk_window_get_display(gdk);
  if (!GDK_IS_X11_DISPLAY(display)) {
    return fail(ErrorCode::not_supported, "occlusion is only known on X11");
  }
  auto watch = x11::OcclusionWatch::open(gdk_display_get_name(display), GDK_WINDOW_XID(gdk));
  if (!watch) return std::unexpected(watch.error());
  return std::unique_ptr<WindowOcclusion>(new WindowOcclusion(window, std::move(*watch)));
}

WindowOcclusion::WindowOcclusion(GtkWindow* window, std::unique_ptr<x11::OcclusionWatch> watch)
    : window_(window), watch_(std::move(watch)) {
  input_source_ =
      g_unix_fd_add(watch_->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    &WindowOcclusion::on_x_input, this);
  map_handler_ = g_signal_connect(window_, "map", G_CALLBACK(&WindowOcclusion::on_map), this);
  schedule();
}

WindowOcclusion::~WindowOcclusion() {
  if (hidden_) apply(false);
  if (input_source_ != 0) g_source_remove(input_source_);
  if (settle_source_ != 0) g_source_remove(settle_source_);
  g_signal_handler_disconnect(window_, map_handler_);
}

gboolean WindowOcclusion::on_x_input(gint, GIOCondition condition, gpointer self) {
  auto* occlusion = static_cast<WindowOcclusion*>(self);
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0) {
    // The X server is gone; GTK ends the program on its own connection's loss.
    occlusion->input_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  if (occlusion->watch_->take_events()) occlusion->schedule();
  return G_SOURCE_CONTINUE;
}

void WindowOcclusion::schedule() {
  if (settle_source_ == 0) {
    settle_source_ = g_timeout_add(kSettleMs, &WindowOcclusion::on_settled, this);
  }
}

gboolean WindowOcclusion::on_settled(gpointer self) {
  auto* occlusion = static_cast<WindowOcclusion*>(self);
  occlusion->settle_source_ = 0;
  if (const bool hidden = occlusion->watch_->hidden(); hidden != occlusion->hidden_) {
    occlusion->apply(hidden);
  }
  // Events that came in with the replies no longer wake the socket.
  if (occlusion->watch_->take_events()) occlusion->schedule();
  return G_SOURCE_REMOVE;
}

void WindowOcclusion::on_map(GtkWidget*, gpointer self) {
  // Shown again after being hidden: GTK has mapped the child with the window.
  auto* occlusion = static_cast<WindowOcclusion*>(self);
  occlusion->hidden_ = false;
  occlusion->schedule();
}

void WindowOcclusion::apply(bool hidden) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_));
  if (child == nullptr) return;
  if (hidden) {
    if (gtk_widget_get_mapped(child)) gtk_widget_unmap(child);
  } else if (gtk_widget_get_mapped(GTK_WIDGET(window_)) && gtk_widget_get_visible(child)) {
    gtk_widget_map(child);
  }
  hidden_ = hidden;
}

}  // namespace selka::platform
