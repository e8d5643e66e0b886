// Every store of the UI layer is made here, so that the tests can put them all back to their first
// values between cases with one call (`resetAllStores`, from the unit tests' setup file).
import { createStore, type StateCreator, type StoreApi } from "zustand/vanilla";

// The one piece of module state that is not a store: the list of stores themselves. Stores are
// created once per page (or per test file), so it only grows while modules load.
const resets: Array<() => void> = [];

/**
 * Registers a store for `resetAllStores`; `beforeReset` lets go of what the state holds (a request
 * in flight, a timer) before the first values come back.
 */
export function registerStore<T>(store: StoreApi<T>, beforeReset?: (state: T) => void): void {
  resets.push(() => {
    beforeReset?.(store.getState());
    store.setState(store.getInitialState(), true);
  });
}

/** Creates a vanilla zustand store, registered for `resetAllStores`. */
export function defineStore<T>(initializer: StateCreator<T>, beforeReset?: (state: T) => void): StoreApi<T> {
  const store = createStore<T>()(initializer);
  registerStore(store, beforeReset);
  return store;
}

/** Puts every store created so far back to its first values; for tests. */
export function resetAllStores(): void {
  for (const reset of resets) reset();
}

type SlotKey<T> = { [K in keyof T]: T[K] extends AbortController | null ? K : never }[keyof T];

/** The one piece of work of a kind in flight, kept in a store's field: a newer one cuts off the older. */
export interface AbortSlot {
  /** Aborts the work holding the slot and gives the slot to a new one. */
  claim: () => AbortController;
  /** Frees the slot if `controller` still holds it. */
  release: (controller: AbortController) => void;
  /** Aborts the work holding the slot, if any, and frees it. */
  abort: () => void;
}

export function abortSlot<T, K extends SlotKey<T>>(store: StoreApi<T>, key: K): AbortSlot {
  const holder = () => store.getState()[key] as AbortController | null;
  const put = (controller: AbortController | null) => store.setState({ [key]: controller } as Partial<T>);
  return {
    claim: () => {
      holder()?.abort();
      const controller = new AbortController();
      put(controller);
      return controller;
    },
    release: (controller) => {
      if (holder() === controller) put(null);
    },
    abort: () => {
      holder()?.abort();
      put(null);
    },
  };
}
