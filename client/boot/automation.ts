// Under WebDriver the host marks the page with __SELKA_AUTOMATION__; end-to-end tests then read
// the process-wide stores directly instead of guessing from pixels. Normal runs expose nothing.
import { conversationStore } from "../conversation/conversationStore";
import { settingsStore } from "../settings/settingsStore";
import { avatarSpeechStore } from "../../voice/speech/avatarSpeechState";
import { navigationStore } from "../../ui/shell/navigationStore";
import { getAuthClient } from "../auth/authClient";
import { playLatestAudio } from "../../voice/speech/speechPlayback";
import { voiceDebug } from "../../voice/voiceController";
import { voiceStore } from "../../voice/voiceStore";

declare global {
  interface Window {
    __SELKA_AUTOMATION__?: boolean;
    __selkaStores?: Record<string, { getState(): unknown }>;
    __selkaAuthClient?: ReturnType<typeof getAuthClient>;
    __selkaSpeech?: { playLatestAudio: typeof playLatestAudio };
    __selkaVoice?: typeof voiceDebug;
  }
}

export function exposeStoresForAutomation(): void {
  if (window.__SELKA_AUTOMATION__ !== true) return;
  window.__selkaStores = {
    conversation: conversationStore,
    settings: settingsStore,
    avatarSpeech: avatarSpeechStore,
    navigation: navigationStore,
    voice: voiceStore,
  };
  window.__selkaSpeech = { playLatestAudio };
  window.__selkaVoice = voiceDebug;
  // The auth client exists only once boot has created it.
  Object.defineProperty(window, "__selkaAuthClient", { get: () => getAuthClient() });
}
