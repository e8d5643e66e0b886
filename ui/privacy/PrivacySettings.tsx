import { useEffect, useMemo, useState } from "react";
import { privacyStore, usePrivacyStore, type LastPicture } from "../../client/privacy/privacyStore";
import { excludedAppsStore, SUGGESTED_APPS, useExcludedAppsStore } from "../../client/privacy/excludedAppsStore";
import "./privacy.css";

export const LAST_PICTURE_LABEL = "最後に見た画面";
export const ADD_APP_LABEL = "見せないアプリを追加";

const KIND_TEXT: Record<LastPicture["kind"], string> = {
  manual: "メッセージのため",
  proactive: "自発発話のため",
};

function formatTime(ms: number): string {
  return new Date(ms).toLocaleTimeString("ja-JP", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

/** The picture's bytes as an address the image can show; released when the picture changes. */
function usePictureUrl(picture: LastPicture | null): string | null {
  const url = useMemo(
    () =>
      picture ? URL.createObjectURL(new Blob([picture.imageBytes as BlobPart], { type: picture.mimeType })) : null,
    [picture],
  );
  useEffect(
    () => () => {
      if (url) URL.revokeObjectURL(url);
    },
    [url],
  );
  return url;
}

/** The last picture that left the app, with when and what for. */
export function LastPictureView() {
  const picture = usePrivacyStore((s) => s.lastPicture);
  const url = usePictureUrl(picture);
  return (
    <section className="last-picture" aria-label={LAST_PICTURE_LABEL}>
      {picture && url ? (
        <>
          <img src={url} alt={LAST_PICTURE_LABEL} />
          <span>
            <time dateTime={new Date(picture.takenAt).toISOString()}>{formatTime(picture.takenAt)}</time>
            {"・"}
            {KIND_TEXT[picture.kind]}
          </span>
        </>
      ) : (
        <span>まだ画面を見ていません。メモリーにだけ置き、サインアウトで消えます。</span>
      )}
    </section>
  );
}

/** The list of apps the companion must never see, with a field to add one and suggestions. */
export function ExcludedAppsEditor() {
  const apps = useExcludedAppsStore((s) => s.apps);
  const distinguishable = useExcludedAppsStore((s) => s.windowsDistinguishable);
  const loadError = useExcludedAppsStore((s) => s.loadError);
  const saveError = useExcludedAppsStore((s) => s.saveError);
  const [draft, setDraft] = useState("");

  useEffect(() => {
    void excludedAppsStore.getState().load();
  }, []);

  const add = async (name: string) => {
    if (await excludedAppsStore.getState().add(name)) setDraft("");
  };
  const suggestions = SUGGESTED_APPS.filter((name) => !apps.some((app) => app.toLowerCase() === name.toLowerCase()));

  return (
    <>
      <p className="settings-caption">
        ここに入れたアプリのウィンドウは、画像を送る前に黒く塗りつぶします。そのアプリが前面にある間は、自発発話のために画面を見ません。
      </p>
      {distinguishable === false && (
        <p className="privacy-note" role="note">
          この環境 (Wayland の画面共有)
          ではウィンドウを見分けられないため、このリストは効きません。画面全体がそのまま送られます。
        </p>
      )}
      {loadError && <p className="privacy-error">保存されたリストを読めませんでした: {loadError}</p>}
      {apps.length > 0 && (
        <ul className="excluded-apps" aria-label="見せないアプリ">
          {apps.map((app) => (
            <li key={app} className="excluded-app">
              <span>{app}</span>
              <button
                type="button"
                aria-label={`${app} を外す`}
                title={`${app} を外す`}
                onClick={() => void excludedAppsStore.getState().remove(app)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <input
        type="text"
        className="excluded-app-input"
        aria-label={ADD_APP_LABEL}
        placeholder="プログラム名 (例: keepassxc) を入れて Enter"
        value={draft}
        onChange={(event) => setDraft(event.target.value)}
        onKeyDown={(event) => {
          if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
          event.preventDefault();
          void add(draft);
        }}
      />
      {suggestions.length > 0 && (
        <div className="excluded-apps" aria-label="よく使われるパスワード管理アプリ">
          {suggestions.map((name) => (
            <button key={name} type="button" className="app-suggestion" onClick={() => void add(name)}>
              + {name}
            </button>
          ))}
        </div>
      )}
      {saveError && <p className="privacy-error">保存できませんでした: {saveError}</p>}
    </>
  );
}

/** The look sign's switch. */
export function LookSignSwitch() {
  const show = usePrivacyStore((s) => s.showLookSign);
  return (
    <label className="settings-row">
      <span>画面を見たときに目のしるしを光らせる</span>
      <input
        type="checkbox"
        checked={show}
        onChange={(event) => privacyStore.getState().setShowLookSign(event.target.checked)}
      />
    </label>
  );
}
