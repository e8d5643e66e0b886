import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useAuth } from "../../client/auth/AuthProvider";
import { BackArrowIcon, BalloonIcon, CrossIcon, EyeIcon, PictureInPictureIcon, SparklesIcon } from "../common/icons";
import "../common/buttons.css";
import "./welcome.css";

export const WELCOME_SEEN_KEY = "pavochat.welcomeSeen";
/** Only an account this young gets the introduction. */
export const WELCOME_MAX_AGE_MS = 1800 * 1000;

const FEATURES: readonly { icon: ReactNode; title: string; description: string }[] = [
  {
    icon: <EyeIcon size={18} />,
    title: "あなたの画面を見守ってるよ",
    description: "あなたのPCの画面を見守って、状況を理解しているよ",
  },
  {
    icon: <BalloonIcon size={18} />,
    title: "話しかけたら答えるよ",
    description: "通話ボタンをオンにしていれば、いつでも話しかけられるよ",
  },
  {
    icon: <SparklesIcon size={18} />,
    title: "時々、こちらからも声をかけるね",
    description: "詰まってる時や、何か完了した時にそっとリアクションするよ",
  },
  {
    icon: <PictureInPictureIcon size={18} />,
    title: "コンパクトな表示もあるよ",
    description: "右上のメニューから小窓に切り替えて、最前面に表示しておけるよ",
  },
  {
    icon: <BackArrowIcon size={18} />,
    title: "元に戻すのはかんたん",
    description: "最前面表示のときは、右クリックメニューから通常の表示に戻せるよ",
  },
];

/** What Tab can reach inside the dialog. */
const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';

function readSeen(): string | null {
  try {
    return window.localStorage.getItem(WELCOME_SEEN_KEY);
  } catch {
    // Storage we cannot read cannot tell us the dialog was dismissed; the age rule still limits it.
    return null;
  }
}

/** Whether a freshly mounted dialog shows: not dismissed here, and the account is under 30 minutes old. */
export function shouldShowWelcome(seen: string | null, createdAt: string | null | undefined, now: number): boolean {
  if (seen === "1") return false;
  if (!createdAt) return false;
  const created = Date.parse(createdAt);
  if (!Number.isFinite(created)) return false;
  return now - created < WELCOME_MAX_AGE_MS;
}

/** Introduces the companion to an account created moments ago, once per computer. */
export function WelcomeDialog() {
  const { user } = useAuth();
  // Decided once per mount: an open dialog stays open past the limit, a hidden one stays hidden.
  const [open, setOpen] = useState(() => shouldShowWelcome(readSeen(), user?.created_at, Date.now()));
  const card = useRef<HTMLDivElement>(null);
  // A modal dialog takes the keyboard focus, so typing does not go to the input behind it, keeps it
  // while open, and hands it back to where it was once it closes.
  useEffect(() => {
    const dialog = card.current;
    if (!open || !dialog) return;
    const previous = document.activeElement;
    dialog.focus();
    const pullBack = (event: FocusEvent) => {
      if (event.target instanceof Node && !dialog.contains(event.target)) dialog.focus();
    };
    document.addEventListener("focusin", pullBack);
    return () => {
      document.removeEventListener("focusin", pullBack);
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, [open]);
  if (!open) return null;

  // Tab and Shift+Tab wrap around the dialog's own controls instead of reaching the page behind.
  const trapTab = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Tab" || !card.current) return;
    const controls = Array.from(card.current.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (controls.length === 0) return;
    const first = controls[0];
    const last = controls[controls.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === card.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };

  const dismiss = () => {
    try {
      window.localStorage.setItem(WELCOME_SEEN_KEY, "1");
    } catch (error) {
      console.warn("[ui] could not remember the welcome dialog", error);
    }
    setOpen(false);
  };

  return (
    <div className="welcome-backdrop">
      <div
        ref={card}
        className="welcome-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="welcome-heading"
        tabIndex={-1}
        onKeyDown={trapTab}
      >
        <button type="button" className="welcome-close" aria-label="閉じる" onClick={dismiss}>
          <CrossIcon size={18} />
        </button>
        <h2 id="welcome-heading" className="welcome-heading">
          Selka Chatへようこそ
        </h2>
        <ul className="welcome-features">
          {FEATURES.map((feature) => (
            <li key={feature.title} className="welcome-feature">
              <span className="welcome-badge">{feature.icon}</span>
              <span>
                <span className="welcome-feature-title">{feature.title}</span>
                <span className="welcome-feature-description">{feature.description}</span>
              </span>
            </li>
          ))}
        </ul>
        <button type="button" className="btn-primary welcome-ok" onClick={dismiss}>
          OK、はじめる
        </button>
      </div>
    </div>
  );
}
