import { useEffect, useRef, useState } from "react";
import { usePrivacyStore } from "../../client/privacy/privacyStore";
import { EyeIcon } from "../common/icons";
import "./privacy.css";

/** How long the eye stays lit after a picture was taken. */
export const LOOK_SIGN_MS = 1_500;

export const LOOKED_LABEL = "画面を見ました";
export const IDLE_LABEL = "画面は見ていません";

/**
 * A small eye that lights for a moment whenever a picture of the screen leaves the app, for a
 * message or for an unprompted comment. Hidden when the user turned the sign off.
 */
export function LookSign({ className = "" }: { className?: string }) {
  const show = usePrivacyStore((s) => s.showLookSign);
  const lookCount = usePrivacyStore((s) => s.lookCount);
  const kind = usePrivacyStore((s) => s.lastPicture?.kind);
  const [lit, setLit] = useState(false);
  // Only looks after mounting light the eye; one taken before is old news.
  const seen = useRef(lookCount);

  useEffect(() => {
    if (lookCount === seen.current) return;
    seen.current = lookCount;
    setLit(true);
    const timer = setTimeout(() => setLit(false), LOOK_SIGN_MS);
    return () => clearTimeout(timer);
  }, [lookCount]);

  if (!show) return null;
  const detail = kind === "proactive" ? "（自発発話のため）" : kind === "manual" ? "（メッセージのため）" : "";
  const label = lit ? `${LOOKED_LABEL}${detail}` : IDLE_LABEL;
  return (
    <span
      role="img"
      aria-label={label}
      title={label}
      data-lit={lit ? "true" : "false"}
      className={`look-sign${lit ? " look-sign-lit" : ""} ${className}`.trim()}
    >
      <EyeIcon size={16} />
    </span>
  );
}
