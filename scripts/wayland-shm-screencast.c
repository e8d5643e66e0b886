// Preloaded into xdg-desktop-portal-wlr by scripts/wayland-portals.sh on machines without a GPU
// render node, so that the portal can cast the screen from shared memory.
//
// Why: without a render node wlroots renders with pixman into shared-memory buffers, so its
// screencopy frames never carry a `linux_dmabuf` event. The portal's wlroots backend (0.7)
// checks, when a cast starts, that a frame offered both a shared-memory and a DMA-BUF format and
// otherwise answers Start with "unable to receive a valid format from wlr_screencopy", although
// it can only ever use DMA-BUF when the compositor also has the linux-dmabuf global (with its
// format/modifier list), which a pixman compositor does not offer. So it would cast through
// shared memory; only the start-up check stands in the way.
//
// This shim wraps the listener of every zwlr_screencopy_frame_v1 the portal creates: when the
// compositor ends a frame's buffer list (`buffer_done`) without a `linux_dmabuf` event, the portal
// is told, just before, the frame's shared-memory format and size as its DMA-BUF format. The
// portal finds no modifiers for it, offers PipeWire the shared-memory format only, and copies
// every frame into shared memory through the real compositor. Nothing else is touched.
//
// Built by scripts/wayland-session.sh with `cc -shared -fPIC ... -ldl`; needs no Wayland headers.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
struct frame;

// zwlr_screencopy_frame_v1's listener (version 3), as the generated client header declares it.
struct frame_listener {
  void (*buffer)(void *data, struct frame *frame, uint32_t format, uint32_t width,
                 uint32_t height, uint32_t stride);
  void (*flags)(void *data, struct frame *frame, uint32_t flags);
  void (*ready)(void *data, struct frame *frame, uint32_t tv_sec_hi, uint32_t tv_sec_lo,
                uint32_t tv_nsec);
  void (*failed)(void *data, struct frame *frame);
  void (*damage)(void *data, struct frame *frame, uint32_t x, uint32_t y, uint32_t width,
                 uint32_t height);
  void (*linux_dmabuf)(void *data, struct frame *frame, uint32_t format, uint32_t width,
                       uint32_t height);
  void (*buffer_done)(void *data, struct frame *frame);
};

const char *wl_proxy_get_class(struct wl_proxy *proxy);

// Frames live from capture to ready/failed, a few at a time; a ring of slots keyed by the proxy
// (addresses are reused, so a new listener for an address takes over its slot).
enum { SLOTS = 64 };
static struct slot {
  struct frame *frame;
  const struct frame_listener *listener;
  uint32_t format, width, height;
  int has_shm, has_dmabuf;
} slots[SLOTS];
static unsigned next_slot;

static struct slot *slot_of(struct frame *frame) {
  for (int i = 0; i < SLOTS; i++)
    if (slots[i].frame == frame) return &slots[i];
  return NULL;
}

// wl_shm codes equal DRM fourccs except the two oldest formats.
static uint32_t drm_fourcc(uint32_t shm_format) {
  if (shm_format == 0) return 0x34325241;  // ARGB8888 'AR24'
  if (shm_format == 1) return 0x34325258;  // XRGB8888 'XR24'
  return shm_format;
}

static void on_buffer(void *data, struct frame *frame, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride) {
  struct slot *s = slot_of(frame);
  if (!s) return;
  s->format = format;
  s->width = width;
  s->height = height;
  s->has_shm = 1;
  if (s->listener->buffer) s->listener->buffer(data, frame, format, width, height, stride);
}

static void on_flags(void *data, struct frame *frame, uint32_t flags) {
  struct slot *s = slot_of(frame);
  if (s && s->listener->flags) s->listener->flags(data, frame, flags);
}

static void on_ready(void *data, struct frame *frame, uint32_t hi, uint32_t lo, uint32_t ns) {
  struct slot *s = slot_of(frame);
  if (s && s->listener->ready) s->listener->ready(data, frame, hi, lo, ns);
}

static void on_failed(void *data, struct frame *frame) {
  struct slot *s = slot_of(frame);
  if (s && s->listener->failed) s->listener->failed(data, frame);
}

static void on_damage(void *data, struct frame *frame, uint32_t x, uint32_t y, uint32_t w,
                      uint32_t h) {
  struct slot *s = slot_of(frame);
  if (s && s->listener->damage) s->listener->damage(data, frame, x, y, w, h);
}

static void on_linux_dmabuf(void *data, struct frame *frame, uint32_t format, uint32_t width,
                            uint32_t height) {
  struct slot *s = slot_of(frame);
  if (!s) return;
  s->has_dmabuf = 1;
  if (s->listener->linux_dmabuf) s->listener->linux_dmabuf(data, frame, format, width, height);
}

static void on_buffer_done(void *data, struct frame *frame) {
  struct slot *s = slot_of(frame);
  if (!s) return;
  if (s->has_shm && !s->has_dmabuf && s->listener->linux_dmabuf)
    s->listener->linux_dmabuf(data, frame, drm_fourcc(s->format), s->width, s->height);
  if (s->listener->buffer_done) s->listener->buffer_done(data, frame);
}

static const struct frame_listener wrapped = {on_buffer, on_flags,        on_ready,
                                              on_failed, on_damage,       on_linux_dmabuf,
                                              on_buffer_done};

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
  static int (*next)(struct wl_proxy *, void (**)(void), void *);
  if (!next) {
    next = (int (*)(struct wl_proxy *, void (**)(void), void *))dlsym(RTLD_NEXT,
                                                                      "wl_proxy_add_listener");
    if (!next) return -1;
  }
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0)
    return next(proxy, implementation, data);
  struct frame *frame = (struct frame *)proxy;
  struct slot *s = slot_of(frame);
  if (!s) s = &slots[next_slot++ % SLOTS];
  *s = (struct slot){.frame = frame, .listener = (const struct frame_listener *)implementation};
  return next(proxy, (void (**)(void))&wrapped, data);
}
