// SETTINGS_KILLS (default 100) SIGKILLs of the real app while it rewrites its device preferences,
// each followed by a fresh start that must find a whole record the app wrote. Prints the figures
// and fails on any lost record. SEED repeats a run.
import { expect, it } from "vitest";
import { describeFigures, killSettingsWrites } from "../../tests/support/settingsKills";

const KILLS = Number(process.env.SETTINGS_KILLS ?? 100);
const SEED = process.env.SEED === undefined ? undefined : Number(process.env.SEED);
if (!Number.isInteger(KILLS) || KILLS <= 0) throw new Error("SETTINGS_KILLS must be a positive whole number");

it(`settings record: ${KILLS} kills`, async () => {
  const figures = await killSettingsWrites(KILLS, SEED, (line) => console.log(line));
  console.log(describeFigures(figures));
  expect(figures.lost).toBe(0);
});
