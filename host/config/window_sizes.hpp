#pragma once
// The main window's sizes in logical pixels: the one definition the window's creation and the
// window modes share.

namespace selka::config {

// Normal mode, which is also the size the window opens at.
inline constexpr int kMainWidth = 960;
inline constexpr int kMainHeight = 600;
inline constexpr int kMainMinWidth = 640;
inline constexpr int kMainMinHeight = 480;

// Wipe mode's compact window.
inline constexpr int kCompactWidth = 320;
inline constexpr int kCompactHeight = 264;
inline constexpr int kCompactMinWidth = 240;
inline constexpr int kCompactMinHeight = 200;

}  // namespace selka::config
