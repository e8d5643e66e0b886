import { useEffect, useRef, useState } from "react";
import { useConversationStore } from "../../conversation/conversationStore";

/** How long an answer stays: longer texts take longer to read, up to 12 seconds. */
export function bubbleDurationMs(text: string): number {
  // String length counts UTF-16 code units, which is the measure wanted here.
  return Math.min(12_000, 3_000 + 90 * text.length);
}

/**
 * The latest answer over the avatar in wipe mode. Only answers that arrive while it is mounted
 * appear; each fades out after its reading time.
 */
export function SpeechBubble() {
  const latest = useConversationStore((s) => {
    for (let i = s.messages.length - 1; i >= 0; i--) {
      if (s.messages[i].role === "assistant") return s.messages[i];
    }
    return undefined;
  });
  // The answer present at mount is noted but never shown.
  const noted = useRef(latest?.id);
  const [text, setText] = useState<string | null>(null);
  const [visible, setVisible] = useState(false);

  useEffect(() => {
    if (!latest || latest.id === noted.current) return;
    noted.current = latest.id;
    setText(latest.text);
    setVisible(true);
    const timer = setTimeout(() => setVisible(false), bubbleDurationMs(latest.text));
    return () => clearTimeout(timer);
  }, [latest]);

  if (text === null) return null;
  return (
    <div className={visible ? "speech-bubble speech-bubble-visible" : "speech-bubble"} aria-live="polite">
      <p className="speech-bubble-text">{text}</p>
    </div>
  );
}
