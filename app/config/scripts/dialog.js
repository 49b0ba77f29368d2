/* The dialog plugin's web API: window.__NEVATRO__.dialog. */
(function () {
  "use strict";
  var api = window.__NEVATRO__;
  if (!api || api.dialog) { return; }
  var invoke = api.core.invoke;

  function options(value) {
    return typeof value === "string" ? { title: value } : (value || {});
  }

  function buttons(opts, fallbackOk, fallbackCancel) {
    if (opts.okLabel || opts.cancelLabel || fallbackOk) {
      return { OkCancelCustom: [opts.okLabel || fallbackOk || "OK", opts.cancelLabel || fallbackCancel || "Cancel"] };
    }
    return "OkCancel";
  }

  function message(text, value) {
    var opts = options(value);
    return invoke("plugin:dialog|message", {
      message: String(text),
      title: opts.title,
      kind: opts.kind,
      buttons: opts.okLabel ? { OkCustom: opts.okLabel } : "Ok"
    });
  }

  function ask(text, value) {
    var opts = options(value);
    return invoke("plugin:dialog|message", {
      message: String(text),
      title: opts.title,
      kind: opts.kind,
      buttons: buttons(opts, "Yes", "No")
    }).then(function (answer) { return answer === "Yes" || answer === true || answer === (opts.okLabel || "Yes"); });
  }

  function confirm(text, value) {
    var opts = options(value);
    return invoke("plugin:dialog|message", {
      message: String(text),
      title: opts.title,
      kind: opts.kind,
      buttons: buttons(opts, "OK", "Cancel")
    }).then(function (answer) { return answer === "Ok" || answer === true || answer === (opts.okLabel || "OK"); });
  }

  function open(value) {
    return invoke("plugin:dialog|open", { options: value || {} });
  }

  function save(value) {
    return invoke("plugin:dialog|save", { options: value || {} });
  }

  Object.defineProperty(api, "dialog", {
    value: Object.freeze({ ask: ask, confirm: confirm, message: message, open: open, save: save }),
    enumerable: true
  });
})();
