// Offers a newer version in the lower right corner, installs it with visible progress and
// restarts into it. The check happens once per run.
import { useEffect, useRef, useState } from "react";
import { checkForUpdate, restartProcess, type UpdateHandle } from "../../client/bridge/updater";
import { defineStore } from "../../client/store/store";
import { applyDownloadEvent, initialProgress, type DownloadProgressState } from "./updateProgress";
import "./update.css";

export const CHECK_TIMEOUT_MS = 15_000;
export const INSTALL_TIMEOUT_MS = 600_000;
export const INSTALL_FAILED_TEXT = "アップデートに失敗しました。時間をおいて再度お試しください。";

const updateCheckStore = defineStore<{ checked: boolean }>(() => ({ checked: false }));

/** The first call asks the host; every later call in this run answers that there is no update. */
export async function checkForUpdateOnce(): Promise<UpdateHandle | null> {
  if (updateCheckStore.getState().checked) return null;
  updateCheckStore.setState({ checked: true });
  return checkForUpdate({ timeout: CHECK_TIMEOUT_MS });
}

export function UpdateNotice() {
  const [update, setUpdate] = useState<UpdateHandle | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const download = useRef<DownloadProgressState>(initialProgress);

  useEffect(() => {
    let mounted = true;
    checkForUpdateOnce().then(
      (found) => {
        if (mounted && found) setUpdate(found);
      },
      (err: unknown) => {
        console.warn("[updater] update check failed", err);
      },
    );
    return () => {
      mounted = false;
    };
  }, []);

  if (!update) return null;

  const dismiss = () => {
    update.close().catch(() => undefined);
    setUpdate(null);
  };

  const install = async () => {
    setInstalling(true);
    setError(null);
    download.current = initialProgress;
    setProgress(null);
    try {
      await update.downloadAndInstall(
        (event) => {
          download.current = applyDownloadEvent(download.current, event);
          setProgress(download.current.progress);
        },
        { timeout: INSTALL_TIMEOUT_MS },
      );
      await restartProcess();
    } catch (err) {
      console.error("[updater] install failed", err);
      setError(INSTALL_FAILED_TEXT);
      setInstalling(false);
    }
  };

  return (
    <section className="update-notice" role="status" aria-live="polite">
      <p className="update-notice-title">バージョン {update.version} を利用できます</p>
      <p className="update-notice-hint">アップデートするとアプリを再起動します。</p>
      {installing && (
        <div className="update-notice-progress">
          <progress max={100} value={progress ?? undefined} />
          <p>{progress === null ? "ダウンロード中…" : `ダウンロード中… ${Math.round(progress)}%`}</p>
        </div>
      )}
      {error && <p className="update-notice-error">{error}</p>}
      <div className="update-notice-actions">
        <button type="button" className="update-notice-later" disabled={installing} onClick={dismiss}>
          あとで
        </button>
        <button type="button" className="update-notice-install" disabled={installing} onClick={() => void install()}>
          {installing ? "更新中…" : "更新して再起動"}
        </button>
      </div>
    </section>
  );
}
