// The real auth client (@supabase/supabase-js) against the local stack's auth service and web page.

import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import WebSocket from "ws";

import { DEMO_EMAIL, DEMO_PASSWORD, PUBLISHABLE_KEY, startStack, type Stack } from "./stack";

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: async (key: string) => items.get(key) ?? null,
    setItem: async (key: string, value: string) => void items.set(key, value),
    removeItem: async (key: string) => void items.delete(key),
  };
}

function client(stack: Stack, storage = memoryStorage()): SupabaseClient {
  return createClient(stack.authUrl, PUBLISHABLE_KEY, {
    auth: { storage, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false, flowType: "pkce" },
    realtime: { transport: WebSocket as never },
  });
}

const uniqueEmail = () => `user-${Math.random().toString(36).slice(2)}@selka.test`;

/** Follows HTTP redirects like a browser until the deep link, returning every hop. */
async function followToDeepLink(start: string, init?: RequestInit): Promise<{ hops: string[]; deepLink: URL; lastBody: string }> {
  const hops: string[] = [];
  let url = start;
  let res = await fetch(url, { ...init, redirect: "manual" });
  for (let i = 0; i < 10; i++) {
    const location = res.headers.get("location");
    const lastBody = await res.text();
    if (res.status !== 302 || !location) throw new Error(`expected a redirect from ${url}, got ${res.status}: ${lastBody}`);
    url = new URL(location, url).toString();
    hops.push(url);
    if (url.startsWith("pavochat:")) return { hops, deepLink: new URL(url), lastBody };
    res = await fetch(url, { redirect: "manual" });
  }
  throw new Error(`too many redirects: ${hops.join(" -> ")}`);
}

/** Submits the stand-in provider's consent form the way a browser would. */
async function submitConsent(pageUrl: string, fields: Record<string, string>) {
  const page = await fetch(pageUrl);
  expect(page.status).toBe(200);
  const html = await page.text();
  const state = html.match(/name="state" value="([^"]+)"/)?.[1];
  const action = html.match(/<form method="post" action="([^"]+)"/)?.[1];
  expect(state && action).toBeTruthy();
  return fetch(new URL(action!, pageUrl), {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ state: state!, ...fields }).toString(),
    redirect: "manual",
  });
}

describe("auth service without e-mail confirmation", () => {
  let stack: Stack;
  beforeAll(async () => {
    stack = await startStack();
  });
  afterAll(() => stack?.stop());

  it("signs up with an immediate session and signs in with the right password only", async () => {
    const email = uniqueEmail();
    const signUp = await client(stack).auth.signUp({
      email,
      password: "password-123",
      options: { emailRedirectTo: `${stack.webUrl}/desktop-auth/callback` },
    });
    expect(signUp.error).toBeNull();
    expect(signUp.data.session?.access_token).toBeTruthy();
    expect(signUp.data.user?.email).toBe(email);

    const again = await client(stack).auth.signUp({ email, password: "password-123" });
    expect(again.error?.message).toBe("User already registered");

    const wrong = await client(stack).auth.signInWithPassword({ email, password: "password-124" });
    expect(wrong.error?.message).toBe("Invalid login credentials");
    expect(wrong.data.session).toBeNull();
    const nobody = await client(stack).auth.signInWithPassword({ email: uniqueEmail(), password: "password-123" });
    expect(nobody.error?.message).toBe("Invalid login credentials");

    const right = await client(stack).auth.signInWithPassword({ email: email.toUpperCase(), password: "password-123" });
    expect(right.error).toBeNull();
    expect(right.data.session?.user.email).toBe(email);
    expect(right.data.session!.expires_at).toBeGreaterThan(Date.now() / 1000);
  });

  it("refuses weak passwords and bad addresses with readable messages", async () => {
    const weak = await client(stack).auth.signUp({ email: uniqueEmail(), password: "12345" });
    expect(weak.error?.message).toBe("Password should be at least 6 characters.");
    const bad = await client(stack).auth.signUp({ email: "not-an-address", password: "password-123" });
    expect(bad.error?.message).toMatch(/invalid format/);
  });

  it("signs the demo account in", async () => {
    const res = await client(stack).auth.signInWithPassword({ email: DEMO_EMAIL, password: DEMO_PASSWORD });
    expect(res.error).toBeNull();
    const user = await client(stack).auth.getUser(res.data.session!.access_token);
    expect(user.data.user?.email).toBe(DEMO_EMAIL);
  });

  it("rotates refresh tokens and refuses a rotated one", async () => {
    const c = client(stack);
    const signIn = await c.auth.signInWithPassword({ email: DEMO_EMAIL, password: DEMO_PASSWORD });
    const first = signIn.data.session!;
    const refreshed = await c.auth.refreshSession();
    expect(refreshed.error).toBeNull();
    const second = refreshed.data.session!;
    expect(second.refresh_token).not.toBe(first.refresh_token);
    const withNew = await fetch(`${stack.backendUrl}/api/settings`, { headers: { authorization: `Bearer ${second.access_token}` } });
    expect(withNew.status).toBe(200);

    const replay = await client(stack).auth.refreshSession({ refresh_token: first.refresh_token });
    expect(replay.error?.message).toBe("Invalid Refresh Token: Already Used");
    // A replayed token means it leaked, so the session it belonged to ends.
    const after = await client(stack).auth.refreshSession({ refresh_token: second.refresh_token });
    expect(after.error?.message).toMatch(/Invalid Refresh Token/);
  });

  it("signs out globally: every refresh token and access token of the user stops working", async () => {
    const laptop = client(stack);
    const desktop = client(stack);
    await laptop.auth.signInWithPassword({ email: DEMO_EMAIL, password: DEMO_PASSWORD });
    const other = (await desktop.auth.signInWithPassword({ email: DEMO_EMAIL, password: DEMO_PASSWORD })).data.session!;
    const own = (await laptop.auth.getSession()).data.session!;

    const out = await laptop.auth.signOut();
    expect(out.error).toBeNull();
    expect((await laptop.auth.getSession()).data.session).toBeNull();

    for (const token of [own.refresh_token, other.refresh_token]) {
      const res = await client(stack).auth.refreshSession({ refresh_token: token });
      expect(res.error?.message).toMatch(/Invalid Refresh Token/);
    }
    const settings = await fetch(`${stack.backendUrl}/api/settings`, { headers: { authorization: `Bearer ${other.access_token}` } });
    expect(settings.status).toBe(401);
  });

  it("follows authorize, the local consent page, the web page and the deep link, then exchanges the code", async () => {
    const c = client(stack);
    const redirectTo = `${stack.webUrl}/desktop-auth/callback`;
    const { data, error } = await c.auth.signInWithOAuth({ provider: "google", options: { redirectTo, skipBrowserRedirect: true } });
    expect(error).toBeNull();
    const authorize = new URL(data.url!);
    expect(authorize.origin + authorize.pathname).toBe(`${stack.authUrl}/auth/v1/authorize`);

    const first = await fetch(authorize, { redirect: "manual" });
    expect(first.status).toBe(302);
    const consentUrl = new URL(first.headers.get("location")!, authorize).toString();
    const consent = await submitConsent(consentUrl, { email: DEMO_EMAIL, password: DEMO_PASSWORD, action: "allow" });
    expect(consent.status).toBe(302);
    const callback = new URL(consent.headers.get("location")!);
    expect(callback.origin + callback.pathname).toBe(redirectTo);

    const { deepLink, lastBody } = await followToDeepLink(callback.toString());
    expect(deepLink.protocol + "//" + deepLink.host + deepLink.pathname).toBe("pavochat://auth/callback");
    expect(lastBody).toContain("pavochat://auth/callback?code=");
    expect(lastBody).toMatch(/アプリ/);
    const code = deepLink.searchParams.get("code")!;
    expect(code).toBeTruthy();

    const exchanged = await c.auth.exchangeCodeForSession(code);
    expect(exchanged.error).toBeNull();
    expect(exchanged.data.session?.user.email).toBe(DEMO_EMAIL);

    const reuse = await client(stack).auth.exchangeCodeForSession(code);
    expect(reuse.error).not.toBeNull();
  });

  it("refuses a code exchanged with the wrong verifier and reports a cancelled consent on the deep link", async () => {
    const c = client(stack);
    const redirectTo = `${stack.webUrl}/desktop-auth/callback`;
    const { data } = await c.auth.signInWithOAuth({ provider: "google", options: { redirectTo, skipBrowserRedirect: true } });
    const first = await fetch(data.url!, { redirect: "manual" });
    const consentUrl = new URL(first.headers.get("location")!, data.url!).toString();
    const wrongPassword = await submitConsent(consentUrl, { email: DEMO_EMAIL, password: "nope-nope", action: "allow" });
    expect(wrongPassword.status).toBe(401);
    expect(await wrongPassword.text()).toContain("パスワードが違います");

    const consent = await submitConsent(consentUrl, { email: DEMO_EMAIL, password: DEMO_PASSWORD, action: "allow" });
    const code = new URL(consent.headers.get("location")!).searchParams.get("code")!;
    // Another client has its own verifier, which does not match the stored challenge.
    const stranger = client(stack);
    await stranger.auth.signInWithOAuth({ provider: "google", options: { redirectTo, skipBrowserRedirect: true } });
    const res = await stranger.auth.exchangeCodeForSession(code);
    expect(res.error?.message).toBe("code challenge does not match previously saved code verifier");

    const { data: second } = await c.auth.signInWithOAuth({ provider: "google", options: { redirectTo, skipBrowserRedirect: true } });
    const start = await fetch(second.url!, { redirect: "manual" });
    const denied = await submitConsent(new URL(start.headers.get("location")!, second.url!).toString(), { action: "deny" });
    const { deepLink } = await followToDeepLink(new URL(denied.headers.get("location")!).toString());
    expect(deepLink.searchParams.get("error_description")).toBe("Googleでのサインインがキャンセルされました。");
    expect(deepLink.searchParams.has("code")).toBe(false);
  });

  it("sends redirects that are not allowed to the site URL", async () => {
    const c = client(stack);
    const { data } = await c.auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: "http://127.0.0.1:5174.evil.test/steal", skipBrowserRedirect: true },
    });
    const first = await fetch(data.url!, { redirect: "manual" });
    const consent = await submitConsent(new URL(first.headers.get("location")!, data.url!).toString(), {
      email: DEMO_EMAIL,
      password: DEMO_PASSWORD,
      action: "allow",
    });
    const target = new URL(consent.headers.get("location")!);
    expect(target.origin + target.pathname).toBe(`${stack.webUrl}/desktop-auth/callback`);
  });

  it("requires the publishable key", async () => {
    const body = JSON.stringify({ email: DEMO_EMAIL, password: DEMO_PASSWORD });
    const headers = { "content-type": "application/json" };
    const missing = await fetch(`${stack.authUrl}/auth/v1/token?grant_type=password`, { method: "POST", headers, body });
    expect(missing.status).toBe(401);
    const wrong = await fetch(`${stack.authUrl}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { ...headers, apikey: PUBLISHABLE_KEY.replace(/0$/, "1") },
      body,
    });
    expect(wrong.status).toBe(401);
    expect((await wrong.json()).msg).toBe("Invalid API key");
  });

  it("answers CORS preflights for the app's origin only", async () => {
    const preflight = (origin: string) =>
      fetch(`${stack.authUrl}/auth/v1/token?grant_type=password`, {
        method: "OPTIONS",
        headers: { origin, "access-control-request-method": "POST", "access-control-request-headers": "apikey, content-type" },
      });
    const ok = await preflight("selka://app");
    expect(ok.status).toBe(204);
    expect(ok.headers.get("access-control-allow-origin")).toBe("selka://app");
    expect(ok.headers.get("access-control-allow-headers")).toMatch(/apikey/);
    expect((await preflight("http://evil.test")).status).toBe(403);
  });
});

describe("auth service with e-mail confirmation", () => {
  let stack: Stack;
  beforeAll(async () => {
    stack = await startStack({ args: ["--confirm-email"] });
  });
  afterAll(() => stack?.stop());

  it("signs up without a session, mails a link that confirms and signs in through the deep link", async () => {
    const email = uniqueEmail();
    const c = client(stack);
    const signUp = await c.auth.signUp({
      email,
      password: "password-123",
      options: { emailRedirectTo: `${stack.webUrl}/desktop-auth/callback` },
    });
    expect(signUp.error).toBeNull();
    expect(signUp.data.session).toBeNull();
    expect(signUp.data.user?.email).toBe(email);

    const early = await client(stack).auth.signInWithPassword({ email, password: "password-123" });
    expect(early.error?.message).toBe("Email not confirmed");

    const mailbox = await (await fetch(`${stack.authUrl}/_localstack/mailbox?email=${encodeURIComponent(email)}`)).json();
    expect(mailbox.messages).toHaveLength(1);
    const link: string = mailbox.messages[0].link;
    // The link's token signs the account in: the log says a link was sent, never the link.
    expect(stack.log()).toContain(`confirmation link for ${email} is in the mailbox`);
    expect(stack.log()).not.toContain(new URL(link).searchParams.get("token")!);

    const { hops, deepLink } = await followToDeepLink(link);
    expect(hops[0]).toMatch(new RegExp(`^${stack.webUrl}/desktop-auth/callback\\?code=`));
    const exchanged = await c.auth.exchangeCodeForSession(deepLink.searchParams.get("code")!);
    expect(exchanged.error).toBeNull();
    expect(exchanged.data.session?.user.email).toBe(email);

    const later = await client(stack).auth.signInWithPassword({ email, password: "password-123" });
    expect(later.error).toBeNull();

    // The link works once; a second visit lands on the deep link with a readable error.
    const again = await followToDeepLink(link);
    expect(again.deepLink.searchParams.get("error_description")).toBe("Email link is invalid or has expired");
  });
});
