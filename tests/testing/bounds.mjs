// Bounds of the waits in the test scripts. A bound only ends a wait that
// would otherwise never end: the condition awaited decides when it ends.
// waitBound(ms) gives the wait written for a machine of eight processors, made
// longer on fewer (two slow processors running ctest -j2 take four times as
// long), or by ZV_TEST_WAIT_SCALE.
import os from "node:os";

const processors =
  typeof os.availableParallelism === "function" ? os.availableParallelism() : os.cpus().length;
const scale = Number(process.env.ZV_TEST_WAIT_SCALE) || Math.max(1, 8 / Math.max(1, processors));

export function waitBound(ms) {
  return Math.ceil(ms * scale);
}
