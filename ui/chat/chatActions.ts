import { useCallback, useState } from "react";
import { retryManual, sendManual } from "../../conversation/conversationController";
import { useConversationStore, type SendStatus } from "../../conversation/conversationStore";
import { useSendViewHeld } from "../../conversation/frameHold";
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

/**
 * `value` as it was before the send being prepared, until the send's hold on the view ends: then
 * the whole change of a send (the user's bubble, the thinking indicator, the cleared field) shows
 * in one frame, after the capture instead of beside it.
 */
export function useValueBeforeSend<T>(value: T): T {
  const held = useSendViewHeld();
  const [shown, setShown] = useState(value);
  // The value from the last render outside a hold, kept the way React keeps a previous render's.
  if (!held && shown !== value) setShown(value);
  return held ? shown : value;
}

/** What the chat view and the compact input both need: sending, retry and the voice toggle. */
export function useChatActions(): ChatActions {
  const status = useValueBeforeSend(useConversationStore((s) => s.sendStatus));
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
