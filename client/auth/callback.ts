import type { SupabaseClient } from "@supabase/supabase-js";
import { failureMessage } from "./errors";

export const MISSING_CODE_ERROR = "認証コードを受け取れませんでした。";
export const LOGIN_FAILED_FALLBACK = "ログインに失敗しました。";

/**
 * Finishes a browser sign-in from the pavochat://auth/callback deep link. Answers the message to
 * show on the sign-in screen, or null when the code exchange signed the user in.
 */
export async function handleAuthCallback(url: string, client: SupabaseClient): Promise<string | null> {
  try {
    const params = new URL(url).searchParams;
    const description = params.get("error_description");
    if (description) throw new Error(description);
    const code = params.get("code");
    if (!code) throw new Error(MISSING_CODE_ERROR);
    const { error } = await client.auth.exchangeCodeForSession(code);
    if (error) throw error;
    return null;
  } catch (failure) {
    return failureMessage(failure) || LOGIN_FAILED_FALLBACK;
  }
}
