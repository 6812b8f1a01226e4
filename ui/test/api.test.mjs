import { test } from "node:test";
import assert from "node:assert/strict";
import { classify, errorMessage, withQuery, projectPath } from "../src/core/api.ts";
import { parseRoute, routeHref, safeHref } from "../src/core/nav.ts";

test("answers and the state each stands for", () => {
  const cases = [
    [200, '{"ok":true,"n":1}', "ok", undefined],
    [501, '{"error":"not implemented yet: GET /api/projects (apiProjects)"}', "absent", undefined],
    [404, "404 page not found\n", "absent", undefined],
    [404, '{"error":"file not found: a.go"}', "error", "file not found: a.go"],
    [400, '{"error":"symbol not found: Greet"}', "error", "symbol not found: Greet"],
    [409, '{"error":{"code":"name_taken","message":"a project of that name exists"}}', "error", "a project of that name exists"],
    [403, "refused: .env is protected\n", "error", "refused: .env is protected"],
    [401, '{"error":"unauthorized"}\n', "session", undefined],
    [500, "", "error", "HTTP 500"],
  ];
  for (const [status, body, kind, message] of cases) {
    const r = classify(status, body);
    assert.equal(r.kind, kind, `${status} ${body}`);
    if (message !== undefined) assert.equal(r.message, message, `${status} ${body}`);
  }
  assert.deepEqual(classify(200, '{"a":1}').data, { a: 1 });
  assert.equal(classify(200, "plain", "text").data, "plain");
  assert.equal(classify(200, "not json").kind, "error");
  assert.equal(errorMessage('{"message":"m"}').message, "m");
});

test("paths, addresses and links from data", () => {
  assert.equal(projectPath("a/b c", "grep"), "/api/project/a%2Fb%20c/grep");
  assert.equal(withQuery("/x", { q: "a b", n: 2, skip: undefined }), "/x?q=a+b&n=2");
  assert.deepEqual(parseRoute("#/p/a%2Fb/search/file/x.go"), { project: "a/b", page: "search", rest: "file/x.go" });
  assert.deepEqual(parseRoute("#/appearance"), { project: "", page: "appearance", rest: "" });
  assert.deepEqual(parseRoute(""), { project: "", page: "", rest: "" });
  assert.equal(routeHref({ project: "a/b", page: "git" }), "#/p/a%2Fb/git");
  for (const [url, want] of [
    ["/api/project/x/events/export?format=json", "/api/project/x/events/export?format=json"],
    ["https://example.org/a", "https://example.org/a"],
    ["javascript:alert(1)", undefined],
    ["JavaScript:alert(1)", undefined],
    ["//evil.example/x", undefined],
    ["data:text/html,x", undefined],
  ])
    assert.equal(safeHref(url), want, url);
});
