// The script of the standalone HTML-form page. It runs inside a sandboxed
// frame of the dashboard, after `var __ZVX_ANSWERS=<saved answers>;`.
// It restores the saved answers into the page's controls, reports the page's
// height, and hands the current values to the parent window on request.
// Messages are objects {zvx: "hf", v: 1, t: <type>, ...}; the page accepts
// messages from its parent window only, and after the first accepted one only
// from that origin.
(function () {
  "use strict";
  var saved = typeof __ZVX_ANSWERS === "object" && __ZVX_ANSWERS !== null ? __ZVX_ANSWERS : {};
  var hasSaved = Object.keys(saved).length > 0;
  var parentOrigin = "";
  var lastHeight = -1;
  var skipped = { button: 1, submit: 1, reset: 1, image: 1, file: 1 };

  function post(msg, target) {
    msg.zvx = "hf";
    msg.v = 1;
    try {
      window.parent.postMessage(msg, target || "*");
    } catch (e) {
      // The parent went away or refused the target: nothing to do.
    }
  }

  function height() {
    var b = document.body ? document.body.scrollHeight : 0;
    var r = document.documentElement ? document.documentElement.scrollHeight : 0;
    return Math.max(b, r);
  }

  function postSize() {
    var h = height();
    if (lastHeight >= 0 && Math.abs(h - lastHeight) < 3) return;
    lastHeight = h;
    post({ t: "size", h: h });
  }

  function has(o, k) {
    return Object.prototype.hasOwnProperty.call(o, k);
  }

  function text(v) {
    return v === null || v === undefined ? "" : String(v);
  }

  function asList(v) {
    return (Array.isArray(v) ? v : [v]).map(text);
  }

  // The named controls grouped by name, in the order of first appearance.
  function groups() {
    var out = [];
    var byName = {};
    var els = document.querySelectorAll("input[name],select[name],textarea[name]");
    for (var i = 0; i < els.length; i++) {
      var el = els[i];
      var tag = el.tagName.toLowerCase();
      if (tag === "input" && has(skipped, el.type)) continue;
      var name = el.getAttribute("name");
      if (!name) continue;
      var g = byName[name];
      if (!g) {
        var kind = tag === "input" ? (el.type || "text").toLowerCase() : tag;
        g = { name: name, kind: kind, multiple: tag === "select" && el.multiple, els: [] };
        byName[name] = g;
        out.push(g);
      }
      g.els.push(el);
    }
    return out;
  }

  function selectOptions(g, fn) {
    for (var i = 0; i < g.els.length; i++) {
      var opts = g.els[i].options || [];
      for (var j = 0; j < opts.length; j++) fn(opts[j]);
    }
  }

  function restore() {
    var gs = groups();
    for (var i = 0; i < gs.length; i++) {
      var g = gs[i];
      var known = has(saved, g.name);
      var ans = saved[g.name];
      var els = g.els;
      var k;
      if (g.kind === "checkbox") {
        if (!known) continue;
        if (els.length === 1) {
          els[0].checked = ans === true || ans === "true" || ans === 1 || ans === "on";
        } else {
          var want = asList(ans);
          for (k = 0; k < els.length; k++) els[k].checked = want.indexOf(els[k].value) >= 0;
        }
      } else if (g.kind === "radio") {
        if (!known) continue;
        for (k = 0; k < els.length; k++) els[k].checked = els[k].value === text(ans);
      } else if (g.multiple) {
        if (!known) continue;
        var sel = asList(ans);
        selectOptions(g, function (o) {
          o.selected = sel.indexOf(o.value) >= 0;
        });
      } else if (els.length > 1) {
        if (!known) continue;
        for (k = 0; k < els.length; k++) {
          els[k].value = Array.isArray(ans) && k < ans.length ? text(ans[k]) : "";
        }
      } else if (known) {
        els[0].value = text(ans);
      } else if (hasSaved && ["select", "hidden", "range", "color"].indexOf(g.kind) < 0) {
        els[0].value = "";
      }
    }
  }

  function collect() {
    var out = {};
    var gs = groups();
    for (var i = 0; i < gs.length; i++) {
      var g = gs[i];
      var els = g.els;
      var k;
      if (g.kind === "checkbox") {
        if (els.length === 1) {
          out[g.name] = els[0].checked;
        } else {
          var on = [];
          for (k = 0; k < els.length; k++) if (els[k].checked) on.push(els[k].value);
          out[g.name] = on;
        }
      } else if (g.kind === "radio") {
        for (k = 0; k < els.length; k++) {
          if (els[k].checked) {
            out[g.name] = els[k].value;
            break;
          }
        }
      } else if (g.multiple) {
        var picked = [];
        selectOptions(g, function (o) {
          if (o.selected) picked.push(o.value);
        });
        out[g.name] = picked;
      } else if (els.length > 1) {
        var vals = [];
        var any = false;
        for (k = 0; k < els.length; k++) {
          vals.push(text(els[k].value));
          if (els[k].value !== "") any = true;
        }
        if (any) out[g.name] = vals;
      } else if (els[0].value !== "") {
        out[g.name] = text(els[0].value);
      }
    }
    return out;
  }

  window.addEventListener("message", function (ev) {
    if (ev.source !== window.parent) return;
    var d = ev.data;
    if (!d || typeof d !== "object" || d.zvx !== "hf" || d.v !== 1) return;
    if (typeof ev.origin !== "string" || ev.origin === "" || ev.origin === "null") return;
    if (parentOrigin === "") parentOrigin = ev.origin;
    if (ev.origin !== parentOrigin) return;
    if (d.t === "collect") post({ t: "values", req: d.req, answers: collect() }, parentOrigin);
  });

  document.addEventListener(
    "submit",
    function (ev) {
      ev.preventDefault();
    },
    true,
  );
  document.addEventListener("input", function () {
    post({ t: "dirty" });
  }, true);
  document.addEventListener("change", function () {
    post({ t: "dirty" });
  }, true);
  document.addEventListener("keydown", function (ev) {
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && (ev.key === "s" || ev.key === "S")) {
      ev.preventDefault();
      post({ t: "save" });
    }
  }, true);

  function start() {
    restore();
    var h = height();
    lastHeight = h;
    post({ t: "ready", h: h });
    if (typeof ResizeObserver === "function") {
      try {
        new ResizeObserver(postSize).observe(document.documentElement);
      } catch (e) {
        // No observer: the load event still reports the size.
      }
    }
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
  window.addEventListener("load", postSize);
})();
