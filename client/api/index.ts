export {
  NO_SESSION_ERROR,
  fetchSettings,
  requireToken,
  respondManual,
  respondProactive,
  tokenAhead,
  transcribeAudio,
  updateSettings,
} from "./apiClient";
export type {
  RespondAnswer,
  RespondOptions,
  ServerSettings,
  SettingsChange,
  SpeechAudio,
  TokenProvider,
  TokenSource,
  TranscriptionAnswer,
} from "./apiClient";
