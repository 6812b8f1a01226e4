import { test } from "node:test";
import assert from "node:assert/strict";
import { cacheKeyOf } from "../src/core/prefs.ts";
import { pinsKey } from "../src/core/pins.ts";

test("each preference has its local storage key", () => {
  assert.equal(cacheKeyOf("theme"), "zvx_theme");
  assert.equal(cacheKeyOf("side"), "zvx_sidebar_side");
  assert.equal(cacheKeyOf("projects"), "zvx_sidebar_projects");
  assert.equal(cacheKeyOf("lang"), "zvx_ui_lang");
  assert.equal(cacheKeyOf(pinsKey("team/app")), "zvx_pins_team_app");
  assert.equal(cacheKeyOf("share_agents"), ""); // never cached: only the person turns it on
});
