export const CONFIG_ERROR_TEXT =
  "設定を読み込めませんでした。SUPABASE_URL と SUPABASE_PUBLISHABLE_KEY を設定して再起動してください。";

/** Shown for good when the build carries no usable auth configuration; only a restart helps. */
export function ConfigErrorScreen() {
  return (
    <div className="screen-centered">
      <p className="muted-note">{CONFIG_ERROR_TEXT}</p>
    </div>
  );
}
