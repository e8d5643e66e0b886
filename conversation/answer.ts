import type { RespondAnswer } from "../client/api";

/** The answer's own text, or the spoken text when the answer has none. */
export function answerText(answer: RespondAnswer): string {
  return answer.text ?? answer.audio?.text ?? "";
}
