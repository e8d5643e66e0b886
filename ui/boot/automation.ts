// Under WebDriver the host marks the page with __SELKA_AUTOMATION__; end-to-end tests then read
// the process-wide stores directly instead of guessing from pixels. Normal runs expose nothing.
import { conversationStore } from "../../conversation/conversationStore";
import { settingsStore } from "../../client/settings/settingsStore";
import { avatarSpeechStore } from "../../voice/speech/avatarSpeechState";
import { navigationStore } from "../common/navigationStore";
import { getAuthClient } from "../../client/auth/authClient";
import { playLatestAudio } from "../../voice/speech/speechPlayback";
import { avatarStage } from "../avatar/stage";
import { avatarErrorStore } from "../avatar/avatarErrorStore";
import { wipeStore } from "../wipe/wipeStore";
import { privacyStore } from "../../client/privacy/privacyStore";
import { voiceDebug } from "../../voice/voiceController";
import { voiceStore } from "../../voice/voiceStore";
import { countAudioContexts, type AudioContextCount } from "./audioContextCount";
import { setTimeLimitsForTests } from "../../client/api/timeouts";
import { setSendViewHoldForTests } from "../../conversation/frameHold";
import { setProactiveTickForTests } from "../../conversation/proactiveLoop";

declare global {
  interface Window {
    __SELKA_AUTOMATION__?: boolean;
    __selkaStores?: Record<string, { getState(): unknown }>;
    __selkaAuthClient?: ReturnType<typeof getAuthClient>;
    __selkaSpeech?: { playLatestAudio: typeof playLatestAudio };
    __selkaAvatar?: typeof avatarStage;
    __selkaVoice?: typeof voiceDebug;
    __selkaAudioContexts?: AudioContextCount | null;
    __selkaTimeLimits?: { set: typeof setTimeLimitsForTests };
    __selkaSendViewHold?: { set: typeof setSendViewHoldForTests };
    __selkaProactive?: { setTickMs: typeof setProactiveTickForTests };
  }
}

export function exposeStoresForAutomation(): void {
  if (window.__SELKA_AUTOMATION__ !== true) return;
  window.__selkaStores = {
    conversation: conversationStore,
    settings: settingsStore,
    avatarSpeech: avatarSpeechStore,
    navigation: navigationStore,
    wipe: wipeStore,
    avatarError: avatarErrorStore,
    voice: voiceStore,
    privacy: privacyStore,
  };
  window.__selkaAvatar = avatarStage;
  window.__selkaSpeech = { playLatestAudio };
  window.__selkaVoice = voiceDebug;
  window.__selkaAudioContexts = countAudioContexts();
  // A backend that never answers would otherwise hold a test for the full minute.
  window.__selkaTimeLimits = { set: setTimeLimitsForTests };
  window.__selkaSendViewHold = { set: setSendViewHoldForTests };
  window.__selkaProactive = { setTickMs: setProactiveTickForTests };
  // The auth client exists only once boot has created it.
  Object.defineProperty(window, "__selkaAuthClient", { get: () => getAuthClient() });
}
