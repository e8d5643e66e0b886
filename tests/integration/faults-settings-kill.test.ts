// The device preferences survive a kill of the whole app at any moment of their rewriting: the
// next start finds the old or the new record, never none or a broken one, and starts normally.
// bench/kill/run.sh runs the long version of the same rounds.
import { expect, it } from "vitest";
import { describeFigures, killSettingsWrites } from "../support/settingsKills";

const KILLS = 10;

it(`survives ${KILLS} kills while the settings record is rewritten`, async () => {
  const figures = await killSettingsWrites(KILLS, undefined, (line) => console.log(line));
  console.log(describeFigures(figures));
  expect(figures.problems).toEqual([]);
  expect(figures.kills).toBe(KILLS);
  expect(figures.newest + figures.earlier).toBe(KILLS);
}, 600_000);
