// Preloaded into xdg-desktop-portal-wlr by scripts/wayland-portals.sh when the compositor has no
// GPU: the portal then sees wlr-screencopy at version 2 instead of 3.
//
// Why: without a render node wlroots renders with pixman into shared-memory buffers, so its
// screencopy never offers a DMA-BUF format (no `linux_dmabuf` frame event). The portal's wlroots
// backend 0.7 treats a missing DMA-BUF format as fatal once screencopy is at version 3 and
// answers every Start with "unable to receive a valid format from wlr_screencopy", although its
// shared-memory path works; at version 2, which has no DMA-BUF at all, it takes that path. The
// compositor, the copies and the PipeWire stream stay real; only the version number the portal
// binds changes.
//
// Built by scripts/wayland-session.sh with `cc -shared -fPIC ... -ldl`; it needs no Wayland headers.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct wl_proxy;
struct wl_registry;

// wl_registry's listener, as wayland-client-protocol.h declares it.
struct registry_listener {
  void (*global)(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                 uint32_t version);
  void (*global_remove)(void *data, struct wl_registry *registry, uint32_t name);
};

const char *wl_proxy_get_class(struct wl_proxy *proxy);

enum { MAX_REGISTRIES = 32 };
static struct {
  struct wl_registry *registry;
  const struct registry_listener *listener;
} registries[MAX_REGISTRIES];

static const struct registry_listener *listener_of(struct wl_registry *registry) {
  for (int i = 0; i < MAX_REGISTRIES; i++)
    if (registries[i].registry == registry) return registries[i].listener;
  return NULL;
}

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  const struct registry_listener *listener = listener_of(registry);
  if (strcmp(interface, "zwlr_screencopy_manager_v1") == 0 && version > 2) version = 2;
  if (listener && listener->global) listener->global(data, registry, name, interface, version);
}

static void on_global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  const struct registry_listener *listener = listener_of(registry);
  if (listener && listener->global_remove) listener->global_remove(data, registry, name);
}

static const struct registry_listener clamped = {on_global, on_global_remove};

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
  static int (*next)(struct wl_proxy *, void (**)(void), void *);
  if (!next) {
    next = (int (*)(struct wl_proxy *, void (**)(void), void *))dlsym(RTLD_NEXT,
                                                                      "wl_proxy_add_listener");
    if (!next) return -1;
  }
  if (strcmp(wl_proxy_get_class(proxy), "wl_registry") != 0) return next(proxy, implementation, data);
  for (int i = 0; i < MAX_REGISTRIES; i++) {
    if (registries[i].registry == NULL) {
      registries[i].registry = (struct wl_registry *)proxy;
      registries[i].listener = (const struct registry_listener *)implementation;
      return next(proxy, (void (**)(void))&clamped, data);
    }
  }
  // More registries than slots: this one keeps its own listener and sees version 3.
  fprintf(stderr, "wayland-screencopy-v2: too many registries\n");
  return next(proxy, implementation, data);
}
