import { settingsStore, useSettingsStore } from "../../client/settings/settingsStore";
import { GearIcon, HouseIcon, PictureInPictureIcon, SpeakerIcon, SpeakerOffIcon } from "../common/icons";
import { TABS, navigationStore, useNavigationStore, type TabKey } from "../common/navigationStore";
import { wipeStore } from "../wipe/wipeStore";
import { LookSign } from "../privacy/LookSign";
import "./shell.css";

const TAB_ICONS: Record<TabKey, () => React.ReactNode> = {
  home: () => <HouseIcon size={20} />,
  settings: () => <GearIcon size={20} />,
};

export function HeaderBar() {
  const isMuted = useSettingsStore((s) => s.isMuted);
  const current = useNavigationStore((s) => s.current);
  // The label names what a click does.
  const muteLabel = isMuted ? "ミュート解除" : "ミュート";
  return (
    <header className="app-header">
      <span className="app-wordmark">Selka Rezi</span>
      <div className="app-header-actions">
        <LookSign />
        <button
          type="button"
          className={isMuted ? "header-button header-button-muted" : "header-button"}
          aria-label={muteLabel}
          title={muteLabel}
          aria-pressed={isMuted}
          onClick={() => settingsStore.getState().toggleMuted()}
        >
          {isMuted ? <SpeakerOffIcon size={20} /> : <SpeakerIcon size={20} />}
        </button>
        <button
          type="button"
          className="header-button"
          aria-label="ワイプモード"
          title="ワイプモード (小窓で常駐)"
          onClick={() => void wipeStore.getState().setWipe(true)}
        >
          <PictureInPictureIcon size={20} />
        </button>
        <div role="tablist" aria-label="screens" className="tab-bar">
          {TABS.map((tab) => (
            <button
              key={tab.key}
              type="button"
              role="tab"
              className={tab.key === current ? "header-button tab tab-selected" : "header-button tab"}
              aria-label={tab.label}
              title={tab.label}
              aria-selected={tab.key === current}
              onClick={() => navigationStore.getState().go(tab.key)}
            >
              {TAB_ICONS[tab.key]()}
            </button>
          ))}
        </div>
      </div>
    </header>
  );
}
