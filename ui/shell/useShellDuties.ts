import { useEffect } from "react";
import type { TokenProvider } from "../../client/api";
import { sendManual, setConversationTokenProvider } from "../../conversation/conversationController";
import { startProactiveLoop } from "../../conversation/proactiveLoop";
import { abortProactiveRequest } from "../../conversation/proactiveRequest";
import { loadServerSettings } from "../../client/settings/serverSettings";
import { settingsStore } from "../../client/settings/settingsStore";
import { stopSpeech } from "../../voice/speech/speechPlayback";
import { createVoiceController } from "../../voice/voiceController";
import { wipeStore } from "../wipe/wipeStore";
import { privacyStore } from "../../client/privacy/privacyStore";

/**
 * The work that runs while a user is signed in: the proactive loop, the token provider of the
 * conversation and of voice capture, voice capture following the microphone preference, the
 * server settings load, keeping the last picture for this sign-in only and, in wipe mode only,
 * Escape to leave it.
 */
export function useShellDuties(getToken: TokenProvider, isWipe: boolean): void {
  // The loop restarts if the token provider is ever replaced.
  useEffect(() => startProactiveLoop(getToken), [getToken]);

  useEffect(() => {
    setConversationTokenProvider({ getToken });
  }, [getToken]);

  // Voice capture follows the microphone preference while the user is signed in.
  useEffect(() => {
    const voice = createVoiceController({
      getToken,
      // A recognised utterance becomes a user message exactly like typed text.
      onTranscript: sendManual,
      onBargeIn: () => {
        stopSpeech();
        abortProactiveRequest();
      },
    });
    voice.setEnabled(settingsStore.getState().micEnabled);
    const unsubscribe = settingsStore.subscribe((state, previous) => {
      if (state.micEnabled !== previous.micEnabled) voice.setEnabled(state.micEnabled);
    });
    return () => {
      unsubscribe();
      voice.dispose();
    };
  }, [getToken]);

  // The last picture belongs to this sign-in: it is forgotten when the user signs out.
  useEffect(() => {
    privacyStore.getState().beginSession();
    return () => privacyStore.getState().endSession();
  }, []);

  useEffect(() => {
    const controller = new AbortController();
    void loadServerSettings(getToken, controller.signal);
    return () => controller.abort();
    // Once per mount: a replaced token provider does not fetch the settings again.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the missing dependency is deliberate
  }, []);

  useEffect(() => {
    if (!isWipe) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") void wipeStore.getState().setWipe(false);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [isWipe]);
}
