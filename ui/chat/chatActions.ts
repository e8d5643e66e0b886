import { useCallback } from "react";
import { retryManual, sendManual } from "../../conversation/conversationController";
import { useConversationStore, type SendStatus } from "../../conversation/conversationStore";
import { settingsStore } from "../../client/settings/settingsStore";
import { useVoiceStatus, useVoiceStore, type VoiceStatus } from "../../voice/voiceStore";

export type { VoiceStatus };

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
  const voiceStatus = useVoiceStatus();
  const voiceLevel = useVoiceStore((s) => s.level);
  const toggleVoice = useCallback(() => {
    const { micEnabled: enabled, setMicEnabled } = settingsStore.getState();
    setMicEnabled(!enabled);
  }, []);
  return {
    send: sendManual,
    retry: retryManual,
    status,
    isSending: status === "sending",
    voiceStatus,
    voiceLevel,
    toggleVoice,
  };
}
