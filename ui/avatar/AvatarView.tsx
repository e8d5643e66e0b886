import { useEffect, useRef } from "react";
import { getCharacter } from "../../client/settings/characters";
import { useSettingsStore } from "../../client/settings/settingsStore";
import type { AvatarStage } from "./avatarStage";
import { useAvatarError } from "./avatarErrorStore";
import { avatarStage } from "./stage";
import "./avatar.css";

export interface AvatarViewProps {
  /** Multiplies the character's own scale factor; the wipe layout draws it larger. */
  scaleMultiplier?: number;
  /** The stage to draw into; tests pass their own. */
  stage?: AvatarStage;
}

/** The selected character, drawn into whichever avatar area is on screen. */
export function AvatarView({ scaleMultiplier = 1, stage = avatarStage }: AvatarViewProps) {
  const box = useRef<HTMLDivElement>(null);
  const error = useAvatarError();
  const isLoaded = useSettingsStore((s) => s.isLoaded);
  const characterType = useSettingsStore((s) => s.characterType);

  useEffect(() => {
    const host = box.current;
    if (!host) return;
    void stage.attach(host);
    return () => stage.detach(host);
  }, [stage]);

  useEffect(() => {
    // Until the account's settings have arrived (or failed) the character is not known yet.
    if (!isLoaded) return;
    const character = getCharacter(characterType);
    stage.setLayout(character.topPadding ?? 0, (character.scaleFactor ?? 1) * scaleMultiplier);
    void stage.requestModel(character.modelPath, character.mouthDialect);
  }, [stage, isLoaded, characterType, scaleMultiplier]);

  return (
    <div ref={box} className="avatar-view" role="img" aria-label="avatar">
      {error !== null && <div className="avatar-error">{error}</div>}
    </div>
  );
}
