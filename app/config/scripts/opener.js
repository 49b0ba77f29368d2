/* The opener plugin's web API: window.__NEVATRO__.opener. */
(function () {
  "use strict";
  var api = window.__NEVATRO__;
  if (!api || api.opener) { return; }
  var invoke = api.core.invoke;
  Object.defineProperty(api, "opener", {
    value: Object.freeze({
      openUrl: function (url, openWith) { return invoke("plugin:opener|open_url", { url: String(url), with: openWith }); },
      openPath: function (path, openWith) { return invoke("plugin:opener|open_path", { path: path, with: openWith }); },
      revealItemInDir: function (paths) {
        return invoke("plugin:opener|reveal_item_in_dir", { paths: [].concat(paths) });
      }
    }),
    enumerable: true
  });
})();
