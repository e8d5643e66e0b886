#pragma once
// One connection to an X server as the capture code uses it: opened by the thread that uses it,
// with the error trap that keeps protocol errors from ending the process, the atoms it asks
// about, and the one way a window property is read (read_property, which the GTK window code
// uses as well, under GDK's own trap).

#include <X11/Xlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace selka::platform::x11 {

// Enables Xlib's thread support and installs the process-wide error handler that swallows
// errors on our capture connections and hands all others to the handler installed before (such
// as GDK's). Once per process; later calls do nothing.
void prepare_xlib();

// A rectangle in root coordinates.
struct Rect {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

Rect intersect(const Rect& a, const Rect& b);

enum AtomId : std::size_t {
  kClientListStacking,
  kWmPid,
  kWmState,
  kWmStateHidden,
  kFrameExtents,
  kGtkFrameExtents,
  kWindowType,
  kTypeDesktop,
  kTypeToolbar,
  kTypeMenu,
  kTypeUtility,
  kTypeSplash,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeTooltip,
  kTypeNotification,
  kTypeCombo,
  kTypeDnd,
  kWmName,
  kIcccmWmState,
  kWindowOpacity,
  kOpaqueRegion,
  kAtomCount,
};

// A window property as the server holds it. `type` is None when the window has no such property
// (or one of another type than asked for, whose value is then left out).
struct Property {
  Atom type = None;
  int format = 0;  // 8, 16 or 32
  // Format 16 and 32 items. Xlib hands 32-bit items over as longs (sign-extended on 64-bit
  // systems); here they are the protocol's unsigned 32-bit values.
  std::vector<std::uint32_t> items;
  std::string text;  // format 8
  bool holds(Atom of_type, int of_format) const { return type == of_type && format == of_format; }
};

// Reads up to `max_items` 32-bit units of `property` of `type` (AnyPropertyType for any).
// nullopt when the request failed (the window is gone); what the error was is left to the trap
// the caller holds.
std::optional<Property> read_property(Display* display, Window window, Atom property, Atom type,
                                      long max_items);

// Frame extents (_NET_FRAME_EXTENTS, _GTK_FRAME_EXTENTS): left, right, top, bottom. nullopt when
// the window has none, or when the request failed. Extents are small; an absurd value is a broken
// property and counts as 0.
struct Extents {
  long left = 0;
  long right = 0;
  long top = 0;
  long bottom = 0;
};
std::optional<Extents> read_extents(Display* display, Window window, Atom property);

class Connection {
 public:
  // Connects to `display_name` (empty: DISPLAY) from the calling thread. Fails, naming the
  // display, when there is no X server to talk to.
  static Result<std::unique_ptr<Connection>> open(const std::string& display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return root_; }
  Atom atom(AtomId id) const { return atoms_[id]; }
  // The whole X screen.
  Rect screen_rect() const;

  // The error trap. Xlib reports a failed request later, through the handler; clear_error()
  // before a request, error_code() after its reply: 0 when none came. Per thread, which is the
  // thread that owns the connection.
  static void clear_error();
  static unsigned char error_code();
  // "<what> of window 0x…  failed", with the X error's text when the trap caught one.
  std::string describe_failure(std::string_view what, XID window) const;

 private:
  explicit Connection(Display* display);

  Display* display_;
  Window root_;
  std::array<Atom, kAtomCount> atoms_{};
};

}  // namespace selka::platform::x11
