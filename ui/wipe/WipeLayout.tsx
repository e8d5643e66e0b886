import { useEffect } from "react";
import { startWindowDrag } from "../../client/bridge";
import { settingsStore } from "../../client/settings/settingsStore";
import { AvatarView } from "../avatar/AvatarView";
import { SpeechBubble } from "../avatar/SpeechBubble";
import { CompactInput } from "../chat/TextInputs";
import { navigationStore } from "../common/navigationStore";
import { LookSign } from "../privacy/LookSign";
import { wipeStore } from "./wipeStore";
import "./wipe.css";

/** The character draws larger in the small window so that it fills it. */
export const WIPE_SCALE_MULTIPLIER = 1.25;

function isTextField(target: EventTarget | null): boolean {
  return (
    target instanceof Element &&
    target.closest("input, textarea, [contenteditable]:not([contenteditable=false])") !== null
  );
}

/** Shows the native wipe menu for a right-click anywhere but in a text field. */
export function onWipeContextMenu(event: MouseEvent): void {
  // Text fields keep the browser view's own editing menu.
  if (isTextField(event.target)) return;
  event.preventDefault();
  const bridge = window.pavoChatWindow;
  if (!bridge) return;
  const { setWipe } = wipeStore.getState();
  void bridge
    .popupWipeMenu({
      muteLabel: settingsStore.getState().isMuted ? "ミュート解除" : "ミュート",
      onExitWipe: () => void setWipe(false),
      onOpenSettings: () => {
        // The normal layout reopens on the settings page.
        navigationStore.getState().go("settings");
        void setWipe(false);
      },
      onToggleMute: () => settingsStore.getState().toggleMuted(),
      onQuit: () => void bridge.quit(),
    })
    .catch((error: unknown) => console.error("[wipe] menu failed", error));
}

function onDragStart(event: React.MouseEvent) {
  if (event.button !== 0) return;
  event.preventDefault();
  startWindowDrag().catch((error: unknown) => console.warn("[wipe] window drag failed", error));
}

/** The compact overlay: the character with its speech bubble over a one-line input. */
export function WipeLayout() {
  useEffect(() => {
    document.addEventListener("contextmenu", onWipeContextMenu);
    return () => document.removeEventListener("contextmenu", onWipeContextMenu);
  }, []);

  return (
    <div className="wipe-view">
      <div className="wipe-avatar-area" data-testid="avatar-area">
        <AvatarView scaleMultiplier={WIPE_SCALE_MULTIPLIER} />
        <div className="wipe-drag-region" data-testid="wipe-drag-region" onMouseDown={onDragStart} />
        <SpeechBubble />
        <LookSign className="wipe-look-sign" />
      </div>
      <div className="wipe-input-row">
        <CompactInput />
      </div>
    </div>
  );
}
