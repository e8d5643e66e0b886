/** Slot for the update notice. It renders nothing until the update check is built. */
export function UpdateNotice() {
  return null;
}
