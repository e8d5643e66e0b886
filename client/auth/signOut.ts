import type { SupabaseClient } from "@supabase/supabase-js";

/**
 * Revokes the session on the auth service and always forgets it on this device. The client keeps
 * the stored session when revoking fails (offline, a server error, an expired session that cannot
 * be refreshed), which would leave the user signed in against their wish; so a failure removes the
 * local session, the code verifier and the user entry anyway, announces the sign-out, and only then
 * raises the service's error for the caller to log.
 */
export async function signOutEverywhere(client: SupabaseClient): Promise<void> {
  const { error } = await client.auth.signOut({ scope: "global" });
  if (!error) return;
  // The local sign-out removes the entries before it asks the service to end this one session;
  // that request failing as well changes nothing here.
  await client.auth.signOut({ scope: "local" });
  throw error;
}
