/* The process plugin's web API: window.__NEVATRO__.process. */
(function () {
  "use strict";
  var api = window.__NEVATRO__;
  if (!api || api.process) { return; }
  var invoke = api.core.invoke;
  Object.defineProperty(api, "process", {
    value: Object.freeze({
      exit: function (code) { return invoke("plugin:process|exit", { code: code === undefined ? 0 : code }); },
      relaunch: function () { return invoke("plugin:process|restart"); }
    }),
    enumerable: true
  });
})();
