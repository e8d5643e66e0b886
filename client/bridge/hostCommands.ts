// Every host command the bridge calls. Typing `invoke` with this list turns a misspelt name into
// a compile error, and a contract test checks that the host registers each of them.
export const HOST_COMMANDS = [
  // the application's own commands
  "quit_app",
  "set_wipe_mode",
  "set_wipe_menu_mode",
  "capture_frame_urls",
  "auth_storage_get",
  "auth_storage_set",
  "auth_storage_remove",
  "privacy_get_excluded_apps",
  "privacy_set_excluded_apps",
  // shell commands, each also granted by the host's access rules
  "plugin:opener|open_url",
  "plugin:menu|new",
  "plugin:menu|popup",
  "plugin:window|start_dragging",
  "plugin:window|toggle_maximize",
  "plugin:process|restart",
  "plugin:updater|check",
  "plugin:updater|download_and_install",
  "plugin:resources|close",
] as const;

export type HostCommand = (typeof HOST_COMMANDS)[number];

const known: ReadonlySet<string> = new Set(HOST_COMMANDS);

export function isHostCommand(name: string): name is HostCommand {
  return known.has(name);
}
