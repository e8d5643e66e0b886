import { useState, type FormEvent } from "react";
import { useAuth } from "../../client/auth/AuthProvider";
import { failureMessage } from "../../client/auth/errors";
import "./signIn.css";

type Mode = "signIn" | "signUp";

const MIN_PASSWORD_LENGTH = 6;

export const CONFIRMATION_NOTICE = "確認メールを送信しました。メール内のリンクを開いてください。";
export const AUTH_FAILED_FALLBACK = "認証に失敗しました。";
export const GOOGLE_FAILED_FALLBACK = "ログインに失敗しました。";

/** Shown whenever nobody is signed in; a successful sign-in replaces it with the app shell. */
export function SignInScreen() {
  const { callbackError, signInWithEmail, signUpWithEmail, signInWithGoogle } = useAuth();
  const [mode, setMode] = useState<Mode>("signIn");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const shownError = localError ?? callbackError;

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    // The browser view's own validation normally stops an invalid form before this event. It
    // checks the minimum length only for typed values, though, so a filled-in short password is
    // caught here and reported with the field's standard message.
    const form = event.currentTarget;
    if (!form.checkValidity()) return;
    if (password.length < MIN_PASSWORD_LENGTH) {
      form.reportValidity();
      return;
    }
    setBusy(true);
    setLocalError(null);
    setNotice(null);
    try {
      if (mode === "signIn") {
        await signInWithEmail(email, password);
      } else {
        const { needsEmailConfirmation } = await signUpWithEmail(email, password);
        if (needsEmailConfirmation) setNotice(CONFIRMATION_NOTICE);
      }
    } catch (failure) {
      setLocalError(failureMessage(failure) || AUTH_FAILED_FALLBACK);
    } finally {
      setBusy(false);
    }
  }

  async function signInGoogle() {
    setBusy(true);
    setLocalError(null);
    setNotice(null);
    try {
      // Resolves once the system browser has been asked to open the page; the user finishes there.
      await signInWithGoogle();
    } catch (failure) {
      setLocalError(failureMessage(failure) || GOOGLE_FAILED_FALLBACK);
    } finally {
      setBusy(false);
    }
  }

  function switchMode() {
    setMode((current) => (current === "signIn" ? "signUp" : "signIn"));
    setLocalError(null);
    setNotice(null);
  }

  let submitLabel = mode === "signIn" ? "メールアドレスでログイン" : "アカウントを作成";
  if (busy) submitLabel = "処理中…";

  return (
    <div className="signin-screen">
      <div className="signin-card">
        <div className="signin-heading">
          <h1 className="signin-wordmark">Selka Rezi</h1>
          <p className="signin-subtitle">Googleまたはメールアドレスでログイン</p>
        </div>
        <form className="signin-form" onSubmit={(event) => void submit(event)}>
          <label className="signin-field">
            <span>メールアドレス</span>
            <input
              type="email"
              name="email"
              required
              autoComplete="email"
              value={email}
              onChange={(event) => setEmail(event.target.value)}
            />
          </label>
          <label className="signin-field">
            <span>パスワード</span>
            <input
              type="password"
              name="password"
              required
              minLength={MIN_PASSWORD_LENGTH}
              autoComplete={mode === "signIn" ? "current-password" : "new-password"}
              value={password}
              onChange={(event) => setPassword(event.target.value)}
            />
          </label>
          {shownError && (
            <p className="signin-error" role="alert">
              {shownError}
            </p>
          )}
          {notice && (
            <p className="signin-notice" role="status">
              {notice}
            </p>
          )}
          <button type="submit" className="signin-primary" disabled={busy}>
            {submitLabel}
          </button>
        </form>
        <button type="button" className="signin-link" disabled={busy} onClick={switchMode}>
          {mode === "signIn" ? "メールアドレスで新規登録" : "ログイン画面へ戻る"}
        </button>
        <div className="signin-divider">
          <span className="signin-divider-line" />
          <span className="signin-divider-word">または</span>
          <span className="signin-divider-line" />
        </div>
        <button type="button" className="signin-google" disabled={busy} onClick={() => void signInGoogle()}>
          Googleでログイン
        </button>
      </div>
    </div>
  );
}
