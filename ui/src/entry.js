// The entry page's script: the product name from the brand record the daemon
// wrote into the page, and the displayed version from the UI state.
(function () {
  const brand = window.BRAND || {};
  const title = document.getElementById("product");
  const version = document.getElementById("version");
  if (brand.name) {
    title.textContent = brand.name;
    document.title = brand.name;
  }

  async function showVersion() {
    try {
      const res = await fetch("/api/ui-status", { cache: "no-store" });
      const state = await res.json();
      if (state && state.display) version.textContent = "Version " + state.display;
    } catch (err) {
      version.textContent = "";
    }
  }
  showVersion();
})();
