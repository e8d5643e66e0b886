export type CharacterKey = "haru" | "mao" | "chitose";

/** How mouth shapes are written into a model's parameters; each model names them differently. */
export type MouthDialect = "standard" | "vowel" | "legacy";

export interface Character {
  key: CharacterKey;
  label: string;
  description: string;
  /** The model settings file among the packed assets, relative to the document. */
  modelPath: string;
  /** Fraction of the avatar area's height left free above the model. */
  topPadding: number;
  /** Multiplier on the width-fitted model scale. */
  scaleFactor: number;
  mouthDialect: MouthDialect;
}

/** The fixed catalogue, in the order the settings page offers it. */
export const CHARACTERS: readonly Character[] = Object.freeze([
  {
    key: "haru",
    label: "ハル",
    description: "落ち着いた世話焼き。ブラウンのボブに受付スーツ。",
    modelPath: "./live2d/haru/haru_greeter_t05.model3.json",
    topPadding: 0,
    scaleFactor: 1.08,
    mouthDialect: "standard",
  },
  {
    key: "mao",
    label: "虹色まお",
    description: "テンションで場を持たせてくれる相棒。オレンジ髪の魔法使い。よく喋り、よく笑います。",
    modelPath: "./live2d/mao/mao_pro.model3.json",
    topPadding: 0.04,
    scaleFactor: 1.35,
    // The packed mao model is the release whose vowel parameters are ParamMouthA … ParamMouthO,
    // which the standard dialect writes; with the vowel dialect its mouth would never move.
    mouthDialect: "standard",
  },
  {
    key: "chitose",
    label: "チトセ",
    description: "距離が近くてよく喋る、人懐こい後輩。紺ブレザーの男子学生。質問が多めです。",
    modelPath: "./live2d/chitose/chitose.model3.json",
    topPadding: 0.03,
    scaleFactor: 1.5,
    mouthDialect: "legacy",
  },
] satisfies Character[]);

export const CHARACTER_KEYS: readonly CharacterKey[] = CHARACTERS.map((character) => character.key);

export const DEFAULT_CHARACTER_KEY: CharacterKey = "chitose";

/** The entry for a key; an empty, missing or unknown key gives the default character. */
export function getCharacter(key: string | null | undefined): Character {
  const found = CHARACTERS.find((character) => character.key === key);
  return found ?? (CHARACTERS.find((character) => character.key === DEFAULT_CHARACTER_KEY) as Character);
}
