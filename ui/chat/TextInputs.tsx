import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { PaperPlaneIcon } from "../common/icons";
import { useChatActions, useValueBeforeSend, type VoiceStatus } from "./chatActions";
import { useSendViewHeld } from "../../conversation/frameHold";
import { VOICE_LABELS, VoiceToggle } from "./VoiceToggle";
import "../common/buttons.css";
import "./chat.css";

export const FULL_PLACEHOLDER = "話しかける... (Enterで送信 / Shift+Enterで改行)";
export const COMPACT_PLACEHOLDER = "話しかける... (Enterで送信)";

/**
 * Enter sends, unless an input method is composing or has just confirmed a conversion: the Enter
 * that confirms Japanese input can arrive right after the composition ended, and must not send
 * the half-finished text. Shift+Enter always inserts a line break.
 */
function useEnterToSend(submit: () => void) {
  const composing = useRef(false);
  const justComposed = useRef(false);
  return {
    onCompositionStart: () => {
      composing.current = true;
    },
    onCompositionEnd: () => {
      composing.current = false;
      justComposed.current = true;
      setTimeout(() => {
        justComposed.current = false;
      }, 0);
    },
    onKeyDown: (event: KeyboardEvent<HTMLTextAreaElement>) => {
      if (event.key !== "Enter") return;
      const native = event.nativeEvent;
      if (event.shiftKey || native.isComposing || native.keyCode === 229 || composing.current || justComposed.current) {
        return;
      }
      event.preventDefault();
      submit();
    },
  };
}

/**
 * The field's text. A send clears it at once, but the field shows its text until the send's view
 * changes as a whole; what is typed in those few milliseconds is dropped, as it would be by the
 * field that a send disables.
 */
function useTypedText(send: (text: string) => void, blocked: boolean) {
  const [text, setText] = useState("");
  const held = useSendViewHeld();
  const shown = useValueBeforeSend(text);
  const submit = () => {
    if (blocked) return;
    const trimmed = text.trim();
    if (trimmed === "") return;
    send(trimmed);
    setText("");
  };
  const type = (typed: string) => {
    if (!held) setText(typed);
  };
  return { text: shown, setText: type, submit };
}

function voicePlaceholder(status: VoiceStatus, typingHint: string) {
  const highlighted = status === "speaking" || status === "transcribing";
  return { highlighted, placeholder: highlighted ? VOICE_LABELS[status] : typingHint };
}

export interface FullInputProps {
  onSubmit: (text: string) => void;
  disabled: boolean;
  voiceStatus: VoiceStatus;
  voiceLevel: number;
  onToggleVoice: () => void;
}

/** The chat view's input: three rows, a voice toggle and a send button. */
export function FullInput({ onSubmit, disabled, voiceStatus, voiceLevel, onToggleVoice }: FullInputProps) {
  const { text, setText, submit } = useTypedText(onSubmit, disabled);
  const keys = useEnterToSend(submit);
  const { highlighted, placeholder } = voicePlaceholder(voiceStatus, FULL_PLACEHOLDER);
  const canSend = !disabled && text.trim() !== "";
  const onFormSubmit = (event: FormEvent) => {
    event.preventDefault();
    submit();
  };
  return (
    <form className="full-input" onSubmit={onFormSubmit}>
      <textarea
        className={highlighted ? "text-field text-field-full text-field-voice" : "text-field text-field-full"}
        rows={3}
        value={text}
        placeholder={placeholder}
        onChange={(event) => setText(event.target.value)}
        {...keys}
      />
      <div className="full-input-controls">
        <VoiceToggle status={voiceStatus} level={voiceLevel} onToggle={onToggleVoice} size={44} />
        <button type="submit" className="send-button btn-primary" aria-label="送信" title="送信" disabled={!canSend}>
          <PaperPlaneIcon size={20} />
        </button>
      </div>
    </form>
  );
}

/** The wipe layout's one-line input; it takes the keyboard focus so the user can type at once. */
export function CompactInput() {
  const { send, isSending, voiceStatus, voiceLevel, toggleVoice } = useChatActions();
  const { text, setText, submit } = useTypedText(send, isSending);
  const keys = useEnterToSend(submit);
  const { highlighted, placeholder } = voicePlaceholder(voiceStatus, COMPACT_PLACEHOLDER);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <div className="compact-input">
      <textarea
        ref={field}
        className={highlighted ? "text-field text-field-compact text-field-voice" : "text-field text-field-compact"}
        rows={1}
        value={text}
        placeholder={placeholder}
        onChange={(event) => setText(event.target.value)}
        {...keys}
      />
      <VoiceToggle status={voiceStatus} level={voiceLevel} onToggle={toggleVoice} size={36} />
    </div>
  );
}
