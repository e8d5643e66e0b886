// The proactive request in flight across the whole UI layer. A manual send, the user starting to
// speak and a character change all drop it, so an unprompted answer never talks over the user.
let current: AbortController | null = null;

export function beginProactiveRequest(): AbortController {
  current?.abort();
  const controller = new AbortController();
  current = controller;
  return controller;
}

export function endProactiveRequest(controller: AbortController): void {
  if (current === controller) current = null;
}

export function abortProactiveRequest(): void {
  current?.abort();
  current = null;
}
