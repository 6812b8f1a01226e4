// What a test script does without a tool it needs (a browser, its driver, an
// npm package): missing(what) ends the run as skipped (exit 77, which ctest
// counts as skipped), or as a failure (exit 1) when the environment asks for
// every facility with ZV_TEST_REQUIRE=all (as .ci/run does).
export const everyFacilityRequired = process.env.ZV_TEST_REQUIRE === "all";

export function missing(what) {
  if (everyFacilityRequired) {
    console.log(`FAIL needs ${what} (required by ZV_TEST_REQUIRE=all)`);
    process.exit(1);
  }
  console.log(`skip needs ${what} (ZV_TEST_REQUIRE=all makes this a failure)`);
  process.exit(77);
}
