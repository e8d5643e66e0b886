import type { MouthDialect } from "../../client/settings/characters";
import type { MouthShape } from "../../voice/lipsync/lipSync";

type ParameterWrites = ReadonlyArray<readonly [id: string, value: number]>;

interface DialectTable {
  /** Written to 0 before every shape, so the previous vowel never lingers. */
  reset: readonly string[];
  shapes: Readonly<Record<MouthShape, ParameterWrites>>;
}

/**
 * How each naming convention of the models expresses a mouth shape. `closed` writes only the
 * opening, so the mouth form keeps the value of the last open shape.
 */
export const MOUTH_DIALECTS: Readonly<Record<MouthDialect, DialectTable>> = {
  standard: {
    reset: ["ParamMouthA", "ParamMouthI", "ParamMouthU", "ParamMouthE", "ParamMouthO"],
    shapes: {
      a: [
        ["ParamMouthA", 1],
        ["ParamMouthOpenY", 0.9],
        ["ParamMouthForm", 0],
      ],
      u: [
        ["ParamMouthU", 1],
        ["ParamMouthOpenY", 0.55],
        ["ParamMouthForm", -0.2],
      ],
      o: [
        ["ParamMouthO", 1],
        ["ParamMouthOpenY", 0.8],
        ["ParamMouthForm", 0.3],
      ],
      closed: [["ParamMouthOpenY", 0]],
    },
  },
  vowel: {
    reset: ["ParamA", "ParamI", "ParamU", "ParamE", "ParamO"],
    shapes: {
      a: [["ParamA", 1]],
      u: [["ParamU", 1]],
      o: [["ParamO", 1]],
      closed: [],
    },
  },
  legacy: {
    reset: [],
    shapes: {
      a: [
        ["PARAM_MOUTH_OPEN_Y", 0.9],
        ["PARAM_MOUTH_FORM", 0],
      ],
      u: [
        ["PARAM_MOUTH_OPEN_Y", 0.55],
        ["PARAM_MOUTH_FORM", -0.2],
      ],
      o: [
        ["PARAM_MOUTH_OPEN_Y", 0.8],
        ["PARAM_MOUTH_FORM", 0.3],
      ],
      closed: [["PARAM_MOUTH_OPEN_Y", 0]],
    },
  },
};

/** The part of a loaded model that mouth writes need; anything may be missing. */
export interface MouthTarget {
  internalModel?: { coreModel?: { setParameterValueById?: (id: string, value: number) => void } };
}

/**
 * Writes one mouth shape into the model. A model without a core model is skipped; a parameter the
 * model lacks is accepted by the core model and has no effect.
 */
export function applyMouth(model: MouthTarget, shape: MouthShape, dialect: MouthDialect): void {
  const core = model.internalModel?.coreModel;
  if (typeof core?.setParameterValueById !== "function") return;
  const table = MOUTH_DIALECTS[dialect];
  for (const id of table.reset) core.setParameterValueById(id, 0);
  for (const [id, value] of table.shapes[shape] ?? table.shapes.closed) core.setParameterValueById(id, value);
}
