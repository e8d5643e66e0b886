import type { Session, User } from "@supabase/supabase-js";
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { getRendererConfig } from "../config/rendererConfig";
import { getAuthClient } from "./authClient";
import { handleAuthCallback } from "./callback";
import { signOutEverywhere } from "./signOut";

export const MISSING_AUTHORIZE_URL_ERROR = "認証URLを取得できませんでした。";

export interface AuthSession {
  isLoaded: boolean;
  isSignedIn: boolean;
  user: User | null;
  callbackError: string | null;
  getToken: () => Promise<string | null>;
  signInWithEmail: (email: string, password: string) => Promise<void>;
  signUpWithEmail: (email: string, password: string) => Promise<{ needsEmailConfirmation: boolean }>;
  signInWithGoogle: () => Promise<void>;
  signOut: () => Promise<void>;
}

const AuthContext = createContext<AuthSession | null>(null);

/** Where the companion web page finishes browser sign-in and e-mail confirmation. */
function webAppCallbackUrl(): string {
  return new URL("/desktop-auth/callback", getRendererConfig().webAppUrl).href;
}

/**
 * Answers the current access token or null. Reading the session refreshes it first when it is
 * about to expire, so the token stays valid for a while after it is handed out.
 */
export async function getToken(): Promise<string | null> {
  const { data, error } = await getAuthClient().auth.getSession();
  if (error) throw error;
  return data.session?.access_token ?? null;
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [session, setSession] = useState<Session | null>(null);
  const [isLoaded, setLoaded] = useState(false);
  const [callbackError, setCallbackError] = useState<string | null>(null);

  useEffect(() => {
    let active = true;
    const client = getAuthClient();

    client.auth.getSession().then(
      ({ data, error }) => {
        if (!active) return;
        if (error) console.error("[auth] session restore failed", error);
        setSession(data.session ?? null);
        setLoaded(true);
      },
      (failure: unknown) => {
        if (!active) return;
        console.error("[auth] session restore failed", failure);
        setSession(null);
        setLoaded(true);
      },
    );

    const {
      data: { subscription },
    } = client.auth.onAuthStateChange((_event, next) => {
      if (!active) return;
      setSession(next ?? null);
      setLoaded(true);
    });

    const unregisterCallback = window.pavoChat?.onAuthCallback((url) => {
      void handleAuthCallback(url, client).then((message) => {
        if (active) setCallbackError(message);
      });
    });

    return () => {
      active = false;
      subscription.unsubscribe();
      unregisterCallback?.();
    };
  }, []);

  const signInWithEmail = useCallback(async (email: string, password: string) => {
    setCallbackError(null);
    const { error } = await getAuthClient().auth.signInWithPassword({ email, password });
    if (error) throw error;
  }, []);

  const signUpWithEmail = useCallback(async (email: string, password: string) => {
    setCallbackError(null);
    const { data, error } = await getAuthClient().auth.signUp({
      email,
      password,
      options: { emailRedirectTo: webAppCallbackUrl() },
    });
    if (error) throw error;
    return { needsEmailConfirmation: !data.session };
  }, []);

  const signInWithGoogle = useCallback(async () => {
    setCallbackError(null);
    const { data, error } = await getAuthClient().auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: webAppCallbackUrl(), skipBrowserRedirect: true },
    });
    if (error) throw error;
    if (!data?.url) throw new Error(MISSING_AUTHORIZE_URL_ERROR);
    const bridge = window.pavoChat;
    if (!bridge) throw new Error("The desktop bridge is not available.");
    await bridge.openAuthUrl(data.url);
  }, []);

  // Even a failed revocation signs this device out; the failure still reaches the caller.
  const signOut = useCallback(() => signOutEverywhere(getAuthClient()), []);

  const value = useMemo<AuthSession>(
    () => ({
      isLoaded,
      isSignedIn: session !== null,
      user: session?.user ?? null,
      callbackError,
      getToken,
      signInWithEmail,
      signUpWithEmail,
      signInWithGoogle,
      signOut,
    }),
    [isLoaded, session, callbackError, signInWithEmail, signUpWithEmail, signInWithGoogle, signOut],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthSession {
  const session = useContext(AuthContext);
  if (!session) {
    throw new Error("useAuth must be used inside AuthProvider.");
  }
  return session;
}
