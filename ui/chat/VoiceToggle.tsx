import { PhoneIcon, PhoneOffIcon } from "../common/icons";
import type { VoiceStatus } from "./chatActions";
import "./chat.css";

export const VOICE_LABELS: Readonly<Record<VoiceStatus, string>> = {
  off: "音声入力オフ (クリックでオン)",
  listening: "音声入力オン: 聞き取り中 (クリックでオフ)",
  speaking: "音声入力中…",
  transcribing: "文字起こし中…",
  error: "マイクを開始できません。権限を確認してください",
};

export const LEVEL_THRESHOLDS = [0.01, 0.03, 0.07, 0.15] as const;

export function LevelMeter({ level }: { level: number }) {
  return (
    <span className="level-meter" aria-hidden="true">
      {LEVEL_THRESHOLDS.map((threshold, n) => (
        <span
          key={threshold}
          className={level >= threshold ? "level-bar level-bar-lit" : "level-bar"}
          data-lit={level >= threshold}
          style={{ height: `${45 + 18 * n}%` }}
        />
      ))}
    </span>
  );
}

export interface VoiceToggleProps {
  status: VoiceStatus;
  level: number;
  onToggle: () => void;
  size: 36 | 44;
}

export function VoiceToggle({ status, level, onToggle, size }: VoiceToggleProps) {
  const label = VOICE_LABELS[status];
  let content;
  if (status === "speaking") content = <LevelMeter level={level} />;
  else if (status === "off") content = <PhoneOffIcon size={20} />;
  else content = <PhoneIcon size={20} />;
  return (
    <button
      type="button"
      className={`voice-toggle voice-toggle-${status}`}
      style={{ width: size, height: size }}
      aria-label={label}
      title={label}
      aria-pressed={status !== "off"}
      data-status={status}
      onClick={onToggle}
    >
      {content}
    </button>
  );
}
