// Units of the Manager connections: the planning choices and the mapping
// sent to the hub.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mappingBody, planningChoices } from "../src/pages/managerconnectionsdata.ts";

const providers = [
  { id: "jira-a", type: "Jira", name: "Acme Jira" },
  { id: "gh", type: "github", name: "GitHub" },
  { id: "jira-b", type: "jira", name: "Other Jira" },
  { id: "odd", type: "", name: "No type" },
];

test("the choices are the providers' types, lower-cased, once each", () => {
  assert.deepEqual(planningChoices(providers), ["jira", "github"]);
  assert.deepEqual(planningChoices([]), []);
});

test("the mapping of each choice", () => {
  const cases = [
    ["own list", "zorvane", null, { planning_source: "zorvane" }],
    ["first of the type", "jira", null, { planning_source: "tracker", tracker: { provider_id: "jira-a", provider_type: "jira", project: "" } }],
    ["the picked provider", "jira", { provider: "jira-b", key: "P-2" }, { planning_source: "tracker", tracker: { provider_id: "jira-b", provider_type: "jira", project: "P-2" } }],
    // A project picked under a provider of another type is not the tracker's.
    ["picked elsewhere", "jira", { provider: "gh", key: "r1" }, { planning_source: "tracker", tracker: { provider_id: "jira-a", provider_type: "jira", project: "" } }],
    ["no provider of the type", "linear", null, { planning_source: "tracker", tracker: { provider_id: "", provider_type: "linear", project: "" } }],
  ];
  for (const [name, planning, tracker, want] of cases) assert.deepEqual(mappingBody(planning, providers, tracker, null, null), want, name);
  assert.deepEqual(mappingBody("zorvane", providers, null, { provider: "gh", key: "r1" }, { provider: "sl", key: "C1" }), {
    planning_source: "zorvane",
    repository: { provider_id: "gh", id: "r1" },
    channel: { provider_id: "sl", id: "C1" },
  });
});
