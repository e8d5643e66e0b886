export {
  NO_SESSION_ERROR,
  fetchSettings,
  requireToken,
  respondManual,
  respondProactive,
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
  TranscriptionAnswer,
} from "./apiClient";
