/* Runs in the shell's own script world of the top frame only: the one place
   that sees the native message handler. It carries requests of the page's
   web API to the native side and hands the answers back as DOM events. */
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.nevatro_ipc;
  if (!handler) { return; }
  function respond(text) {
    document.dispatchEvent(new CustomEvent("__nevatro_ipc_response", { detail: text }));
  }
  document.addEventListener("__nevatro_ipc_request", function (event) {
    var text = event.detail;
    if (typeof text !== "string") { return; }
    var id;
    try { id = JSON.parse(text).id; } catch (error) { return; }
    handler.postMessage(text).then(function (reply) {
      respond(typeof reply === "string" ? reply : JSON.stringify({ id: id, ok: false, value: "no answer" }));
    }, function (error) {
      respond(JSON.stringify({ id: id, ok: false, value: String(error && error.message ? error.message : error) }));
    });
  });
})();
