// The dashboard's address: the part after "#".
//   #/p/<project id>/<page id>[/<rest>]   a page of a project
//   #/<page id>[/<rest>]                  a page outside any project
// The project id is URI-escaped; the rest is the page's own.

export interface Route {
  project: string;
  page: string;
  rest: string;
}

export function parseRoute(hash: string): Route {
  const h = hash.replace(/^#\/?/, "");
  const parts = h.split("/");
  const dec = (s: string) => {
    try {
      return decodeURIComponent(s);
    } catch {
      return s;
    }
  };
  if (parts[0] === "p" && parts.length >= 2) {
    return { project: dec(parts[1] || ""), page: parts[2] || "", rest: parts.slice(3).join("/") };
  }
  return { project: "", page: parts[0] || "", rest: parts.slice(1).join("/") };
}

export function routeHref(r: Partial<Route>): string {
  const rest = r.rest ? `/${r.rest}` : "";
  if (r.project) return `#/p/${encodeURIComponent(r.project)}/${r.page || ""}${rest}`;
  return `#/${r.page || ""}${rest}`;
}

export function currentRoute(): Route {
  return parseRoute(typeof location === "undefined" ? "" : location.hash);
}

export function navigate(r: Partial<Route>) {
  location.hash = routeHref(r);
}

// Safe link targets built from data: same-origin paths and http(s) URLs only.
export function safeHref(url: string): string | undefined {
  if (/^\/(?!\/)/.test(url) || url.startsWith("#")) return url;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : undefined;
  } catch {
    return undefined;
  }
}
