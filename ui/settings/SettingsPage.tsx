import { useAuth } from "../../client/auth/AuthProvider";
import { abortManualSend } from "../../conversation/conversationController";
import { abortProactiveRequest } from "../../conversation/proactiveRequest";
import { CHARACTERS, getCharacter } from "../../client/settings/characters";
import { changeServerSetting } from "../../client/settings/serverSettings";
import { settingsStore, useSettingsStore } from "../../client/settings/settingsStore";
import { stopSpeech } from "../../voice/speech/speechPlayback";
import { ExcludedAppsEditor, LastPictureView, LookSignSwitch } from "../privacy/PrivacySettings";
import "../common/buttons.css";
import "./settings.css";

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="settings-card">
      <h2 className="settings-heading">{title}</h2>
      {children}
    </section>
  );
}

/** The character, unprompted speech, voice and account settings; it keeps no state of its own. */
export function SettingsPage() {
  const { user, getToken, signOut } = useAuth();
  const characterType = useSettingsStore((s) => s.characterType);
  const proactiveEnabled = useSettingsStore((s) => s.proactiveEnabled);
  const isMuted = useSettingsStore((s) => s.isMuted);
  const voiceVolume = useSettingsStore((s) => s.voiceVolume);
  const selected = getCharacter(characterType).key;

  const chooseCharacter = (key: string) => {
    // Whatever the old character was saying or about to say is dropped with it.
    abortManualSend();
    abortProactiveRequest();
    stopSpeech();
    // Each change restores, on a refused save, the value in force just before it.
    void changeServerSetting(getToken, "characterType", key);
  };

  const switchProactive = (enabled: boolean) => void changeServerSetting(getToken, "proactiveEnabled", enabled);

  const doSignOut = () => {
    // This device is signed out even when the auth service could not revoke the session; the
    // service's error only goes to the log.
    signOut().catch((error: unknown) => console.warn("[auth] sign-out failed", error));
  };

  return (
    <div className="settings-page">
      <div className="settings-column">
        <Section title="キャラクター">
          <div role="radiogroup" aria-label="キャラクター" className="character-group">
            <p className="settings-caption">選ぶと見た目・声・話し方が変わります</p>
            <div className="character-grid">
              {CHARACTERS.map((character) => (
                <label
                  key={character.key}
                  className={character.key === selected ? "character-card character-card-selected" : "character-card"}
                >
                  <input
                    type="radio"
                    name="characterType"
                    value={character.key}
                    checked={character.key === selected}
                    onChange={() => chooseCharacter(character.key)}
                    // A stored key outside the catalogue shows the default as checked, and a checked
                    // radio fires no change; clicking it must still save the character it shows.
                    onClick={() => {
                      if (character.key === selected && characterType !== selected) chooseCharacter(character.key);
                    }}
                  />
                  <span className="character-text">
                    <span className="character-label">{character.label}</span>
                    <span className="character-description">{character.description}</span>
                  </span>
                </label>
              ))}
            </div>
          </div>
        </Section>

        <Section title="自発発話">
          <label className="settings-row">
            <span>こちらから話しかけた時だけではなく、AIからも自発的に話しかけます</span>
            <input
              type="checkbox"
              checked={proactiveEnabled}
              onChange={(event) => switchProactive(event.target.checked)}
            />
          </label>
        </Section>

        <Section title="音声">
          <label className="settings-row">
            <span>ミュート</span>
            <input type="checkbox" checked={isMuted} onChange={() => settingsStore.getState().toggleMuted()} />
          </label>
          <label className="settings-row">
            <span>音量</span>
            <input
              type="range"
              className="volume-slider"
              min={0}
              max={1}
              step={0.05}
              value={voiceVolume}
              onChange={(event) => settingsStore.getState().setVoiceVolume(Number(event.target.value))}
            />
          </label>
        </Section>

        <Section title="画面を見ること">
          <LookSignSwitch />
          <LastPictureView />
        </Section>

        <Section title="見せないアプリ">
          <ExcludedAppsEditor />
        </Section>

        <Section title="アカウント">
          <p className="settings-account">{user?.email || "サインイン中"}</p>
          <div>
            <button type="button" className="btn-secondary" onClick={doSignOut}>
              サインアウト
            </button>
          </div>
        </Section>
      </div>
    </div>
  );
}
