import { useCallback } from "react";
import { retryManual, sendManual } from "../../client/conversation/conversationController";
import { useConversationStore, type SendStatus } from "../../client/conversation/conversationStore";
import { settingsStore, useSettingsStore } from "../../client/settings/settingsStore";

export type VoiceStatus = "off" | "listening" | "speaking" | "transcribing" | "error";

export interface ChatActions {
  send: (text: string) => void;
  retry: () => void;
  status: SendStatus;
  isSending: boolean;
  voiceStatus: VoiceStatus;
  voiceLevel: number;
  toggleVoice: () => void;
}

/** What the chat view and the compact input both need: sending, retry and the voice toggle. */
export function useChatActions(): ChatActions {
  const status = useConversationStore((s) => s.sendStatus);
  const micEnabled = useSettingsStore((s) => s.micEnabled);
  const toggleVoice = useCallback(() => {
    const { micEnabled: enabled, setMicEnabled } = settingsStore.getState();
    setMicEnabled(!enabled);
  }, []);
  return {
    send: sendManual,
    retry: retryManual,
    status,
    isSending: status === "sending",
    // Voice capture does not report a status of its own yet, so the toggle shows the stored
    // microphone preference; the level stays at silence until capture measures one.
    voiceStatus: micEnabled ? "listening" : "off",
    voiceLevel: 0,
    toggleVoice,
  };
}
