/**
 * The readable message of a failure. Host commands reject with plain strings and the auth client
 * with error objects, so both count; anything else has no message.
 */
export function failureMessage(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null) {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  return "";
}
