// Monaco 0.45.0, loaded through its own AMD loader from /monaco/vs/ the first
// time a page asks for it. Its workers come from the same origin, so the
// page's Content-Security-Policy holds. The editor's theme follows the page's.
import { onPrefChange, shownTheme } from "./prefs";

// The editor API as far as the pages use it; the full API is Monaco's own.
export type MonacoApi = any;

declare global {
  interface Window {
    MonacoEnvironment?: { getWorkerUrl: (moduleId: string, label: string) => string };
    require?: any;
  }
}

let loading: Promise<MonacoApi> | undefined;

export function monacoTheme(): string {
  return shownTheme() === "dark" ? "vs-dark" : "vs";
}

export function loadMonaco(): Promise<MonacoApi> {
  if (loading) return loading;
  loading = new Promise((resolve, reject) => {
    window.MonacoEnvironment = {
      getWorkerUrl: () => "/monaco/vs/base/worker/workerMain.js",
    };
    const s = document.createElement("script");
    s.src = "/monaco/vs/loader.js";
    s.onerror = () => reject(new Error("/monaco/vs/loader.js did not load"));
    s.onload = () => {
      const req = window.require;
      req.config({ paths: { vs: "/monaco/vs" } });
      req(["vs/editor/editor.main"], () => {
        const monaco = (window as any).monaco;
        monaco.editor.setTheme(monacoTheme());
        onPrefChange((key) => {
          if (key === "theme") monaco.editor.setTheme(monacoTheme());
        });
        resolve(monaco);
      }, reject);
    };
    document.head.appendChild(s);
  });
  return loading;
}
