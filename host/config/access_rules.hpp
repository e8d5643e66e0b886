#pragma once
// Which shell commands the page may invoke. The application's own host commands are not
// restricted here; everything else the shell offers is denied, in particular every window
// setter: the page changes the window only through set_wipe_mode.

#include <string_view>

namespace selka::config {

bool shell_command_allowed(std::string_view command);

// Shell commands are named "plugin:<group>|<name>".
bool is_shell_command(std::string_view command);

// Schemes the URL opener may hand to the desktop's default handler.
bool opener_scheme_allowed(std::string_view scheme);

}  // namespace selka::config
