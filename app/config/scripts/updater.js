/* The updater plugin's web API: window.__NEVATRO__.updater. */
(function () {
  "use strict";
  var api = window.__NEVATRO__;
  if (!api || api.updater) { return; }
  var core = api.core;
  var invoke = core.invoke;

  function Update(metadata) {
    core.Resource.call(this, metadata.rid);
    this.available = true;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
    this.rawJson = metadata.rawJson;
  }
  Update.prototype = Object.create(core.Resource.prototype);
  Update.prototype.constructor = Update;

  function progressChannel(onEvent) {
    return new core.Channel(function (event) { if (typeof onEvent === "function") { onEvent(event); } });
  }

  Update.prototype.download = function (onEvent, options) {
    var self = this;
    return invoke("plugin:updater|download", {
      onEvent: progressChannel(onEvent), rid: this.rid, headers: options && options.headers,
      timeout: options && options.timeout
    }).then(function (rid) { self.downloadedBytes = new core.Resource(rid); });
  };

  Update.prototype.install = function () {
    if (!this.downloadedBytes) { return Promise.reject("Update.install called before Update.download"); }
    var bytesRid = this.downloadedBytes.rid;
    this.downloadedBytes = undefined;
    return invoke("plugin:updater|install", { updateRid: this.rid, bytesRid: bytesRid });
  };

  Update.prototype.downloadAndInstall = function (onEvent, options) {
    return invoke("plugin:updater|download_and_install", {
      onEvent: progressChannel(onEvent), rid: this.rid, headers: options && options.headers,
      timeout: options && options.timeout
    });
  };

  function check(options) {
    var opts = options || {};
    return invoke("plugin:updater|check", {
      headers: opts.headers, timeout: opts.timeout, proxy: opts.proxy, target: opts.target
    }).then(function (metadata) { return metadata ? new Update(metadata) : null; });
  }

  Object.defineProperty(api, "updater", {
    value: Object.freeze({ check: check, Update: Update }),
    enumerable: true
  });
})();
