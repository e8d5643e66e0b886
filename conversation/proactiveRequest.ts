// The proactive request in flight across the whole UI layer, kept in the conversation store. A
// manual send, the user starting to speak and a character change all drop it, so an unprompted
// answer never talks over the user.
import { conversationStore } from "./conversationStore";

export function beginProactiveRequest(): AbortController {
  conversationStore.getState().proactiveRequest?.abort();
  const controller = new AbortController();
  conversationStore.setState({ proactiveRequest: controller });
  return controller;
}

export function endProactiveRequest(controller: AbortController): void {
  if (conversationStore.getState().proactiveRequest === controller)
    conversationStore.setState({ proactiveRequest: null });
}

export function abortProactiveRequest(): void {
  conversationStore.getState().proactiveRequest?.abort();
  conversationStore.setState({ proactiveRequest: null });
}
