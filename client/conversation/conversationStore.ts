import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export type MessageRole = "user" | "assistant";
export type MessageKind = "manual" | "proactive";
export type SendStatus = "idle" | "sending" | "done" | "error";

export interface ConversationMessage {
  id: string;
  role: MessageRole;
  text: string;
  kind: MessageKind;
  createdAt: number;
}

// The log only exists to be shown; keeping the most recent messages bounds rendering and memory
// however long the program runs.
export const MAX_MESSAGES = 200;

export interface ConversationState {
  messages: ConversationMessage[];
  sendStatus: SendStatus;
  append: (message: ConversationMessage) => void;
  setSendStatus: (status: SendStatus) => void;
}

const initialValues = { messages: [] as ConversationMessage[], sendStatus: "idle" as SendStatus };

export const conversationStore = createStore<ConversationState>()((set) => ({
  ...initialValues,
  append: (message) =>
    set((state) => {
      const next = [...state.messages, message];
      return { messages: next.length > MAX_MESSAGES ? next.slice(next.length - MAX_MESSAGES) : next };
    }),
  setSendStatus: (status) => set({ sendStatus: status }),
}));

export function useConversationStore<T>(selector: (state: ConversationState) => T): T {
  return useStore(conversationStore, selector);
}

export function isSending(state: Pick<ConversationState, "sendStatus">): boolean {
  return state.sendStatus === "sending";
}

export function newMessage(role: MessageRole, kind: MessageKind, text: string): ConversationMessage {
  return { id: crypto.randomUUID(), role, kind, text, createdAt: Date.now() };
}

/** Puts the store back to its first values; for tests. */
export function resetConversationStore(): void {
  conversationStore.setState({ ...initialValues, messages: [] });
}
