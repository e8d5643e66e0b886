// The proactive request in flight across the whole UI layer, kept in the conversation store. A
// manual send, the user starting to speak and a character change all drop it, so an unprompted
// answer never talks over the user.
import { abortSlot } from "../client/store/store";
import { conversationStore } from "./conversationStore";

const slot = abortSlot(conversationStore, "proactiveRequest");

export const beginProactiveRequest = slot.claim;
export const endProactiveRequest = slot.release;
export const abortProactiveRequest = slot.abort;
