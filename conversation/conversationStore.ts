import { useStore } from "zustand";
import type { TokenProvider } from "../client/api";
import { defineStore } from "../client/store/store";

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
  /** The manual send holding the current slot; the next send cancels it. */
  currentSend: AbortController | null;
  /** The last text that has not gone through yet, kept for a retry. */
  pendingText: string | null;
  /**
   * The proactive request in flight. A manual send, the user starting to speak and a character
   * change all drop it, so an unprompted answer never talks over the user.
   */
  proactiveRequest: AbortController | null;
  /** The signed-in user's token provider; without one a manual send does nothing. */
  getToken: TokenProvider | null;
  append: (message: ConversationMessage) => void;
  setSendStatus: (status: SendStatus) => void;
  /** Puts a new send into the current slot and marks the conversation as sending. */
  beginSend: (controller: AbortController, text: string) => void;
  /** The send went through: nothing is left to retry. */
  completeSend: () => void;
  /**
   * Frees the slot if the given send still holds it; a cancelled send leaves the status idle. An
   * older send never touches what a newer one reports.
   */
  releaseSend: (controller: AbortController) => void;
}

const initialValues = {
  messages: [] as ConversationMessage[],
  sendStatus: "idle" as SendStatus,
  currentSend: null as AbortController | null,
  pendingText: null as string | null,
  proactiveRequest: null as AbortController | null,
  getToken: null as TokenProvider | null,
};

// A reset cancels the requests in flight, so that none of them reports into the fresh state.
export const conversationStore = defineStore<ConversationState>(
  (set) => ({
    ...initialValues,
    append: (message) =>
      set((state) => {
        const next = [...state.messages, message];
        return { messages: next.length > MAX_MESSAGES ? next.slice(next.length - MAX_MESSAGES) : next };
      }),
    setSendStatus: (status) => set({ sendStatus: status }),
    beginSend: (controller, text) => set({ currentSend: controller, pendingText: text, sendStatus: "sending" }),
    completeSend: () => set({ pendingText: null, sendStatus: "done" }),
    releaseSend: (controller) =>
      set((state) => {
        // Handing back the same state notifies nobody.
        if (state.currentSend !== controller) return state;
        return controller.signal.aborted ? { currentSend: null, sendStatus: "idle" } : { currentSend: null };
      }),
  }),
  (state) => {
    state.currentSend?.abort();
    state.proactiveRequest?.abort();
  },
);

export function useConversationStore<T>(selector: (state: ConversationState) => T): T {
  return useStore(conversationStore, selector);
}

export function isSending(state: Pick<ConversationState, "sendStatus">): boolean {
  return state.sendStatus === "sending";
}

export function newMessage(role: MessageRole, kind: MessageKind, text: string): ConversationMessage {
  return { id: crypto.randomUUID(), role, kind, text, createdAt: Date.now() };
}
