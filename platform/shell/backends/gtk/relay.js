/* Runs in the shell's own script world of the top frame only: the one place
   that sees the native message handler. It carries requests of the page's
   web API to the native side, with the URL of the document that sent them
   (the native side admits calls only from the document it committed last),
   and hands the answers back as DOM events. */
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.nevatro_ipc;
  if (!handler) { return; }
  /* The web API writes the id first; reading it here needs no parse of the
     arguments, which may be what is wrong with the request. */
  var LEADING_ID = /^\{"id":([1-9][0-9]{0,14})[,}]/;
  function respond(text) {
    document.dispatchEvent(new CustomEvent("__nevatro_ipc_response", { detail: text }));
  }
  document.addEventListener("__nevatro_ipc_request", function (event) {
    var text = event.detail;
    if (typeof text !== "string") { return; }
    var match = LEADING_ID.exec(text);
    if (!match) { return; }
    var id = Number(match[1]);
    handler.postMessage({ id: id, url: document.URL, request: text }).then(function (reply) {
      respond(typeof reply === "string" ? reply : JSON.stringify({ id: id, ok: false, value: "no answer" }));
    }, function (error) {
      respond(JSON.stringify({ id: id, ok: false, value: String(error && error.message ? error.message : error) }));
    });
  });
})();
