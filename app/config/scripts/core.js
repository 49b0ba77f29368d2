/* The shell's core web API: one global object, window.__NEVATRO__, whose
   namespaces are thin clients of the shell's commands. Calls leave the page
   as DOM events that a relay in a separate script world hands to the native
   side; answers and events come back the same way and through
   window.__NEVATRO_IPC__.run, which the shell evaluates in this world.
   Written without line comments and with explicit semicolons, so the file
   can be joined into one line. */
(function () {
  "use strict";
  if (window.__NEVATRO__) { return; }

  var REQUEST_EVENT = "__nevatro_ipc_request";
  var RESPONSE_EVENT = "__nevatro_ipc_response";

  var callbacks = new Map();
  var pending = new Map();
  var nextCall = 1;
  var mockHandler = null;

  function freeze(object) { return Object.freeze(object); }

  function randomId() {
    var buffer = new Uint32Array(1);
    window.crypto.getRandomValues(buffer);
    return buffer[0];
  }

  function transformCallback(callback, once) {
    var id = randomId();
    while (callbacks.has(id)) { id = randomId(); }
    callbacks.set(id, function (data) {
      if (once) { callbacks.delete(id); }
      if (typeof callback === "function") { return callback(data); }
    });
    return id;
  }

  function unregisterCallback(id) { callbacks.delete(id); }

  function runCallback(id, data) {
    var callback = callbacks.get(id);
    if (!callback) { return false; }
    try { callback(data); } catch (error) { console.error(error); }
    return true;
  }

  function bytesToBase64(bytes) {
    var chunks = [];
    var step = 0x8000;
    for (var i = 0; i < bytes.length; i += step) {
      chunks.push(String.fromCharCode.apply(null, bytes.subarray(i, i + step)));
    }
    return window.btoa(chunks.join(""));
  }

  function asBytes(value) {
    if (value instanceof Uint8Array) { return value; }
    if (value instanceof ArrayBuffer) { return new Uint8Array(value); }
    return null;
  }

  document.addEventListener(RESPONSE_EVENT, function (event) {
    var answer;
    try { answer = JSON.parse(event.detail); } catch (error) { return; }
    var call = pending.get(answer.id);
    if (!call) { return; }
    pending.delete(answer.id);
    if (answer.ok) { call.resolve(answer.value); } else { call.reject(answer.value); }
  });

  function invoke(cmd, args, options) {
    if (mockHandler) {
      return new Promise(function (resolve) { resolve(mockHandler(cmd, args, options)); });
    }
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== "string") {
        reject("invoke: the command must be a string");
        return;
      }
      var id = nextCall++;
      var message = { id: id, cmd: cmd };
      var bytes = asBytes(args);
      try {
        if (bytes) {
          message.bytes = bytesToBase64(bytes);
        } else {
          message.payload = args === undefined ? {} : args;
        }
        if (options && options.headers) { message.headers = options.headers; }
        message = JSON.stringify(message, function (key, value) {
          if (value instanceof Channel) { return value.toJSON(); }
          return value;
        });
      } catch (error) {
        reject("invoke: the arguments cannot be sent: " + error);
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent(REQUEST_EVENT, { detail: message }));
    });
  }

  function convertFileSrc(filePath, protocol) {
    var scheme = protocol || "asset";
    return scheme + "://localhost/" + encodeURIComponent(filePath);
  }

  /* A stream of messages from the native side, in order. */
  function Channel(onmessage) {
    var self = this;
    this.onmessage = onmessage || function () {};
    this.id = transformCallback(function (message) { self.onmessage(message); });
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };

  /* Resources that live on the native side, addressed by id. */
  function Resource(rid) { this.rid = rid; }
  Resource.prototype.close = function () {
    return invoke("plugin:resources|close", { rid: this.rid });
  };

  var core = freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    convertFileSrc: convertFileSrc,
    Channel: Channel,
    Resource: Resource,
    isNative: function () { return true; }
  });

  /* ---- event ---- */

  function normaliseTarget(target) {
    if (target === undefined || target === null) { return { kind: "Any" }; }
    if (typeof target === "string") { return { kind: "AnyLabel", label: target }; }
    return target;
  }

  function unlistenFn(name, eventId) {
    var done = false;
    return function () {
      if (done) { return Promise.resolve(); }
      done = true;
      return invoke("plugin:event|unlisten", { event: name, eventId: eventId });
    };
  }

  function listen(name, handler, options) {
    var handlerId = transformCallback(handler);
    var target = normaliseTarget(options && options.target);
    return invoke("plugin:event|listen", { event: name, target: target, handler: handlerId })
      .then(function (eventId) {
        var unlisten = unlistenFn(name, eventId);
        return function () {
          unregisterCallback(handlerId);
          return unlisten();
        };
      }, function (error) {
        unregisterCallback(handlerId);
        throw error;
      });
  }

  function once(name, handler, options) {
    var unlisten = null;
    return listen(name, function (event) {
      if (unlisten) { unlisten(); }
      handler(event);
    }, options).then(function (fn) { unlisten = fn; return fn; });
  }

  function emit(name, payload) {
    return invoke("plugin:event|emit", { event: name, payload: payload });
  }

  function emitTo(target, name, payload) {
    return invoke("plugin:event|emit_to", { target: normaliseTarget(target), event: name, payload: payload });
  }

  var event = freeze({
    listen: listen,
    once: once,
    emit: emit,
    emitTo: emitTo,
    WINDOW_RESIZED: "shell://resize",
    WINDOW_MOVED: "shell://move",
    WINDOW_CLOSE_REQUESTED: "shell://close-requested",
    WINDOW_DESTROYED: "shell://destroyed",
    WINDOW_FOCUS: "shell://focus",
    WINDOW_BLUR: "shell://blur",
    WINDOW_THEME_CHANGED: "shell://theme-changed",
    WEBVIEW_CREATED: "shell://webview-created"
  });

  /* ---- dpi ---- */

  function LogicalSize(width, height) { this.type = "Logical"; this.width = width; this.height = height; }
  LogicalSize.prototype.toPhysical = function (scale) {
    return new PhysicalSize(Math.round(this.width * scale), Math.round(this.height * scale));
  };
  function PhysicalSize(width, height) { this.type = "Physical"; this.width = width; this.height = height; }
  PhysicalSize.prototype.toLogical = function (scale) {
    return new LogicalSize(this.width / scale, this.height / scale);
  };
  function LogicalPosition(x, y) { this.type = "Logical"; this.x = x; this.y = y; }
  LogicalPosition.prototype.toPhysical = function (scale) {
    return new PhysicalPosition(Math.round(this.x * scale), Math.round(this.y * scale));
  };
  function PhysicalPosition(x, y) { this.type = "Physical"; this.x = x; this.y = y; }
  PhysicalPosition.prototype.toLogical = function (scale) {
    return new LogicalPosition(this.x / scale, this.y / scale);
  };

  function sizeArg(size) {
    var kind = size.type === "Physical" ? "Physical" : "Logical";
    var value = { width: size.width, height: size.height };
    var wrapped = {};
    wrapped[kind] = value;
    return wrapped;
  }

  function positionArg(position) {
    var kind = position.type === "Physical" ? "Physical" : "Logical";
    var value = { x: position.x, y: position.y };
    var wrapped = {};
    wrapped[kind] = value;
    return wrapped;
  }

  var dpi = freeze({
    LogicalSize: LogicalSize,
    PhysicalSize: PhysicalSize,
    LogicalPosition: LogicalPosition,
    PhysicalPosition: PhysicalPosition
  });

  /* ---- app ---- */

  var app = freeze({
    getName: function () { return invoke("plugin:app|name"); },
    getVersion: function () { return invoke("plugin:app|version"); },
    getIdentifier: function () { return invoke("plugin:app|identifier"); },
    getShellVersion: function () { return invoke("plugin:app|shell_version"); },
    getBundleType: function () { return invoke("plugin:app|bundle_type"); },
    show: function () { return invoke("plugin:app|app_show"); },
    hide: function () { return invoke("plugin:app|app_hide"); },
    setTheme: function (theme) { return invoke("plugin:app|set_app_theme", { theme: theme }); },
    defaultWindowIcon: function () {
      return invoke("plugin:app|default_window_icon").then(function (rid) {
        return rid === null ? null : new Image(rid);
      });
    },
    supportsMultipleWindows: function () { return invoke("plugin:app|supports_multiple_windows"); }
  });

  /* ---- image ---- */

  function Image(rid) { Resource.call(this, rid); }
  Image.prototype = Object.create(Resource.prototype);
  Image.prototype.constructor = Image;
  Image.new = function (rgba, width, height) {
    return invoke("plugin:image|new", { rgba: Array.from(rgba), width: width, height: height })
      .then(function (rid) { return new Image(rid); });
  };
  Image.fromBytes = function (bytes) {
    return invoke("plugin:image|from_bytes", { bytes: Array.from(asBytes(bytes) || bytes) })
      .then(function (rid) { return new Image(rid); });
  };
  Image.fromPath = function (path) {
    return invoke("plugin:image|from_path", { path: path }).then(function (rid) { return new Image(rid); });
  };
  Image.prototype.rgba = function () {
    return invoke("plugin:image|rgba", { rid: this.rid }).then(function (data) { return new Uint8Array(data); });
  };
  Image.prototype.size = function () { return invoke("plugin:image|size", { rid: this.rid }); };

  function imageArg(image) {
    if (image === null || image === undefined) { return null; }
    if (image instanceof Image) { return image.rid; }
    return image;
  }

  var image = freeze({ Image: Image });

  /* ---- menu ---- */

  function MenuItemBase(rid, id, kind) {
    Resource.call(this, rid);
    this.id = id;
    this.kind = kind;
  }
  MenuItemBase.prototype = Object.create(Resource.prototype);
  MenuItemBase.prototype.constructor = MenuItemBase;

  function menuCall(command, item, extra) {
    var args = { rid: item.rid, kind: item.kind };
    if (extra) { Object.keys(extra).forEach(function (key) { args[key] = extra[key]; }); }
    return invoke("plugin:menu|" + command, args);
  }

  function itemArg(item) {
    return item instanceof MenuItemBase ? [item.rid, item.kind] : item;
  }

  function newMenuItem(kind, options, Construct) {
    var opts = options || {};
    var handler = null;
    if (typeof opts.action === "function") {
      handler = new Channel(function (id) { opts.action(id); });
    }
    var sent = {};
    Object.keys(opts).forEach(function (key) {
      if (key === "action") { return; }
      if (key === "items") { sent.items = opts.items.map(itemArg); return; }
      if (key === "icon") { sent.icon = imageArg(opts.icon); return; }
      sent[key] = opts[key];
    });
    return invoke("plugin:menu|new", { kind: kind, options: sent, handler: handler })
      .then(function (answer) { return new Construct(answer[0], answer[1]); });
  }

  function defineItemKind(kind, methods) {
    function Construct(rid, id) { MenuItemBase.call(this, rid, id, kind); }
    Construct.prototype = Object.create(MenuItemBase.prototype);
    Construct.prototype.constructor = Construct;
    Construct.new = function (options) { return newMenuItem(kind, options, Construct); };
    methods.forEach(function (method) { Construct.prototype[method[0]] = method[1]; });
    return Construct;
  }

  var textMethods = [
    ["text", function () { return menuCall("text", this); }],
    ["setText", function (text) { return menuCall("set_text", this, { text: text }); }]
  ];
  var enabledMethods = [
    ["isEnabled", function () { return menuCall("is_enabled", this); }],
    ["setEnabled", function (enabled) { return menuCall("set_enabled", this, { enabled: enabled }); }]
  ];
  var containerMethods = [
    ["append", function (items) {
      return menuCall("append", this, { items: [].concat(items).map(itemArg) });
    }],
    ["prepend", function (items) {
      return menuCall("prepend", this, { items: [].concat(items).map(itemArg) });
    }],
    ["insert", function (items, position) {
      return menuCall("insert", this, { items: [].concat(items).map(itemArg), position: position });
    }],
    ["remove", function (item) { return menuCall("remove", this, { item: itemArg(item) }); }],
    ["removeAt", function (position) { return menuCall("remove_at", this, { position: position }); }],
    ["items", function () { return menuCall("items", this); }],
    ["get", function (id) { return menuCall("get", this, { id: id }); }],
    ["popup", function (at, window) {
      return menuCall("popup", this, { at: at ? positionArg(at) : null, window: window ? window.label : null });
    }]
  ];

  var MenuItem = defineItemKind("MenuItem", textMethods.concat(enabledMethods, [
    ["setAccelerator", function (accelerator) {
      return menuCall("set_accelerator", this, { accelerator: accelerator });
    }]
  ]));
  var CheckMenuItem = defineItemKind("Check", textMethods.concat(enabledMethods, [
    ["isChecked", function () { return menuCall("is_checked", this); }],
    ["setChecked", function (checked) { return menuCall("set_checked", this, { checked: checked }); }],
    ["setAccelerator", function (accelerator) {
      return menuCall("set_accelerator", this, { accelerator: accelerator });
    }]
  ]));
  var IconMenuItem = defineItemKind("Icon", textMethods.concat(enabledMethods, [
    ["setIcon", function (icon) { return menuCall("set_icon", this, { icon: imageArg(icon) }); }]
  ]));
  var PredefinedMenuItem = defineItemKind("Predefined", textMethods);
  var Submenu = defineItemKind("Submenu", textMethods.concat(enabledMethods, containerMethods, [
    ["setAsWindowsMenuForNSApp", function () { return menuCall("set_as_windows_menu_for_nsapp", this); }],
    ["setAsHelpMenuForNSApp", function () { return menuCall("set_as_help_menu_for_nsapp", this); }]
  ]));
  var Menu = defineItemKind("Menu", containerMethods.concat([
    ["setAsAppMenu", function () { return menuCall("set_as_app_menu", this); }],
    ["setAsWindowMenu", function (window) {
      return menuCall("set_as_window_menu", this, { window: window ? window.label : null });
    }]
  ]));
  Menu["default"] = function () {
    return invoke("plugin:menu|create_default").then(function (answer) { return new Menu(answer[0], answer[1]); });
  };

  var menu = freeze({
    Menu: Menu,
    MenuItem: MenuItem,
    CheckMenuItem: CheckMenuItem,
    IconMenuItem: IconMenuItem,
    PredefinedMenuItem: PredefinedMenuItem,
    Submenu: Submenu
  });

  /* ---- path ---- */

  var directories = [
    ["appConfigDir", "AppConfig"], ["appDataDir", "AppData"], ["appLocalDataDir", "AppLocalData"],
    ["appCacheDir", "AppCache"], ["appLogDir", "AppLog"], ["audioDir", "Audio"], ["cacheDir", "Cache"],
    ["configDir", "Config"], ["dataDir", "Data"], ["desktopDir", "Desktop"], ["documentDir", "Document"],
    ["downloadDir", "Download"], ["executableDir", "Executable"], ["fontDir", "Font"], ["homeDir", "Home"],
    ["localDataDir", "LocalData"], ["pictureDir", "Picture"], ["publicDir", "Public"],
    ["resourceDir", "Resource"], ["runtimeDir", "Runtime"], ["templateDir", "Template"],
    ["videoDir", "Video"], ["tempDir", "Temp"]
  ];
  var pathApi = {
    sep: function () { return "/"; },
    delimiter: function () { return ":"; },
    resolveResource: function (path) {
      return invoke("plugin:path|resolve_directory", { directory: "Resource", path: path });
    },
    normalize: function (path) { return invoke("plugin:path|normalize", { path: path }); },
    join: function () { return invoke("plugin:path|join", { paths: Array.prototype.slice.call(arguments) }); },
    resolve: function () { return invoke("plugin:path|resolve", { paths: Array.prototype.slice.call(arguments) }); },
    dirname: function (path) { return invoke("plugin:path|dirname", { path: path }); },
    extname: function (path) { return invoke("plugin:path|extname", { path: path }); },
    basename: function (path, ext) { return invoke("plugin:path|basename", { path: path, ext: ext }); },
    isAbsolute: function (path) { return invoke("plugin:path|is_absolute", { path: path }); }
  };
  directories.forEach(function (entry) {
    pathApi[entry[0]] = function () {
      return invoke("plugin:path|resolve_directory", { directory: entry[1] });
    };
  });
  var path = freeze(pathApi);

  /* ---- tray ---- */

  function TrayIcon(rid, id) { Resource.call(this, rid); this.id = id; }
  TrayIcon.prototype = Object.create(Resource.prototype);
  TrayIcon.prototype.constructor = TrayIcon;
  TrayIcon.new = function (options) {
    var opts = options || {};
    var handler = new Channel(function (event) {
      if (typeof opts.action === "function") { opts.action(event); }
    });
    var sent = {};
    Object.keys(opts).forEach(function (key) {
      if (key === "action") { return; }
      if (key === "menu") { sent.menu = itemArg(opts.menu); return; }
      if (key === "icon") { sent.icon = imageArg(opts.icon); return; }
      sent[key] = opts[key];
    });
    return invoke("plugin:tray|new", { options: sent, handler: handler })
      .then(function (answer) { return new TrayIcon(answer[0], answer[1]); });
  };
  TrayIcon.getById = function (id) {
    return invoke("plugin:tray|get_by_id", { id: id }).then(function (rid) {
      return rid === null ? null : new TrayIcon(rid, id);
    });
  };
  TrayIcon.removeById = function (id) { return invoke("plugin:tray|remove_by_id", { id: id }); };
  function trayCall(command, tray, extra) {
    var args = { rid: tray.rid };
    if (extra) { Object.keys(extra).forEach(function (key) { args[key] = extra[key]; }); }
    return invoke("plugin:tray|" + command, args);
  }
  TrayIcon.prototype.setIcon = function (icon) { return trayCall("set_icon", this, { icon: imageArg(icon) }); };
  TrayIcon.prototype.setMenu = function (menuValue) {
    return trayCall("set_menu", this, { menu: menuValue ? itemArg(menuValue) : null });
  };
  TrayIcon.prototype.setTooltip = function (tooltip) { return trayCall("set_tooltip", this, { tooltip: tooltip }); };
  TrayIcon.prototype.setTitle = function (title) { return trayCall("set_title", this, { title: title }); };
  TrayIcon.prototype.setVisible = function (visible) { return trayCall("set_visible", this, { visible: visible }); };
  TrayIcon.prototype.setTempDirPath = function (dir) { return trayCall("set_temp_dir_path", this, { path: dir }); };
  TrayIcon.prototype.setIconAsTemplate = function (asTemplate) {
    return trayCall("set_icon_as_template", this, { asTemplate: asTemplate });
  };
  TrayIcon.prototype.setShowMenuOnLeftClick = function (onLeft) {
    return trayCall("set_show_menu_on_left_click", this, { onLeft: onLeft });
  };

  var tray = freeze({ TrayIcon: TrayIcon });

  /* ---- window ---- */

  var currentLabels = { window: "main", webview: "main" };

  function targetedListen(kind, label) {
    return function (name, handler) {
      return listen(name, handler, { target: { kind: kind, label: label } });
    };
  }

  function Window(label) {
    this.label = label;
    this.listen = targetedListen("Window", label);
  }
  Window.prototype.once = function (name, handler) {
    return once(name, handler, { target: { kind: "Window", label: this.label } });
  };
  Window.prototype.emit = function (name, payload) { return emit(name, payload); };
  Window.prototype.emitTo = function (target, name, payload) { return emitTo(target, name, payload); };

  function windowCall(command, label, extra) {
    var args = { label: label };
    if (extra) { Object.keys(extra).forEach(function (key) { args[key] = extra[key]; }); }
    return invoke("plugin:window|" + command, args);
  }

  var windowQueries = [
    ["scaleFactor", "scale_factor"], ["innerPosition", "inner_position"], ["outerPosition", "outer_position"],
    ["innerSize", "inner_size"], ["outerSize", "outer_size"], ["isFullscreen", "is_fullscreen"],
    ["isMinimized", "is_minimized"], ["isMaximized", "is_maximized"], ["isFocused", "is_focused"],
    ["isDecorated", "is_decorated"], ["isResizable", "is_resizable"], ["isMaximizable", "is_maximizable"],
    ["isMinimizable", "is_minimizable"], ["isClosable", "is_closable"], ["isVisible", "is_visible"],
    ["isEnabled", "is_enabled"], ["title", "title"], ["theme", "theme"], ["isAlwaysOnTop", "is_always_on_top"],
    ["currentMonitor", "current_monitor"], ["primaryMonitor", "primary_monitor"],
    ["center", "center"], ["show", "show"], ["hide", "hide"], ["close", "close"], ["destroy", "destroy"],
    ["minimize", "minimize"], ["unminimize", "unminimize"], ["maximize", "maximize"],
    ["unmaximize", "unmaximize"], ["toggleMaximize", "toggle_maximize"], ["setFocus", "set_focus"],
    ["startDragging", "start_dragging"]
  ];
  windowQueries.forEach(function (entry) {
    Window.prototype[entry[0]] = function () { return windowCall(entry[1], this.label); };
  });
  var windowSetters = [
    ["setTitle", "set_title", "value"], ["setResizable", "set_resizable", "value"],
    ["setDecorations", "set_decorations", "value"], ["setAlwaysOnTop", "set_always_on_top", "value"],
    ["setFullscreen", "set_fullscreen", "value"], ["setEnabled", "set_enabled", "value"],
    ["setSkipTaskbar", "set_skip_taskbar", "value"], ["setClosable", "set_closable", "value"],
    ["setMaximizable", "set_maximizable", "value"], ["setMinimizable", "set_minimizable", "value"],
    ["requestUserAttention", "request_user_attention", "value"], ["setTheme", "set_theme", "value"]
  ];
  windowSetters.forEach(function (entry) {
    Window.prototype[entry[0]] = function (value) {
      var extra = {};
      extra[entry[2]] = value;
      return windowCall(entry[1], this.label, extra);
    };
  });
  Window.prototype.setSize = function (size) { return windowCall("set_size", this.label, { value: sizeArg(size) }); };
  Window.prototype.setMinSize = function (size) {
    return windowCall("set_min_size", this.label, { value: size ? sizeArg(size) : null });
  };
  Window.prototype.setMaxSize = function (size) {
    return windowCall("set_max_size", this.label, { value: size ? sizeArg(size) : null });
  };
  Window.prototype.setPosition = function (position) {
    return windowCall("set_position", this.label, { value: positionArg(position) });
  };
  Window.prototype.setIcon = function (icon) { return windowCall("set_icon", this.label, { value: imageArg(icon) }); };
  Window.prototype.onCloseRequested = function (handler) {
    var label = this.label;
    return this.listen(event.WINDOW_CLOSE_REQUESTED, function (evt) {
      var prevented = false;
      var request = { preventDefault: function () { prevented = true; }, isPreventDefault: function () { return prevented; } };
      Promise.resolve(handler(request)).then(function () {
        if (!prevented) { return windowCall("destroy", label); }
      });
      return evt;
    });
  };
  Window.prototype.onResized = function (handler) { return this.listen(event.WINDOW_RESIZED, handler); };
  Window.prototype.onMoved = function (handler) { return this.listen(event.WINDOW_MOVED, handler); };
  Window.prototype.onFocusChanged = function (handler) {
    var self = this;
    return Promise.all([
      self.listen(event.WINDOW_FOCUS, function (evt) { handler({ event: evt.event, id: evt.id, payload: true }); }),
      self.listen(event.WINDOW_BLUR, function (evt) { handler({ event: evt.event, id: evt.id, payload: false }); })
    ]).then(function (fns) { return function () { fns.forEach(function (fn) { fn(); }); }; });
  };
  Window.getByLabel = function (label) {
    return getAllWindows().then(function (all) {
      return all.find(function (w) { return w.label === label; }) || null;
    });
  };
  Window.getCurrent = function () { return getCurrentWindow(); };
  Window.getAll = function () { return getAllWindows(); };

  function getCurrentWindow() { return new Window(currentLabels.window); }
  function getAllWindows() {
    return invoke("plugin:window|get_all_windows").then(function (labels) {
      return labels.map(function (label) { return new Window(label); });
    });
  }

  var window_ = freeze({
    Window: Window,
    getCurrentWindow: getCurrentWindow,
    getAllWindows: getAllWindows,
    LogicalSize: LogicalSize,
    PhysicalSize: PhysicalSize,
    LogicalPosition: LogicalPosition,
    PhysicalPosition: PhysicalPosition
  });

  /* ---- webview ---- */

  function Webview(windowValue, label) {
    this.window = windowValue;
    this.label = label;
    this.listen = targetedListen("Webview", label);
  }
  function webviewCall(command, label, extra) {
    var args = { label: label };
    if (extra) { Object.keys(extra).forEach(function (key) { args[key] = extra[key]; }); }
    return invoke("plugin:webview|" + command, args);
  }
  Webview.prototype.position = function () { return webviewCall("webview_position", this.label); };
  Webview.prototype.size = function () { return webviewCall("webview_size", this.label); };
  Webview.prototype.close = function () { return webviewCall("webview_close", this.label); };
  Webview.prototype.show = function () { return webviewCall("webview_show", this.label); };
  Webview.prototype.hide = function () { return webviewCall("webview_hide", this.label); };
  Webview.prototype.setFocus = function () { return webviewCall("set_webview_focus", this.label); };
  Webview.prototype.setZoom = function (value) { return webviewCall("set_webview_zoom", this.label, { value: value }); };
  Webview.prototype.setSize = function (size) {
    return webviewCall("set_webview_size", this.label, { value: sizeArg(size) });
  };
  Webview.prototype.setPosition = function (position) {
    return webviewCall("set_webview_position", this.label, { value: positionArg(position) });
  };
  Webview.prototype.reparent = function (windowValue) {
    return webviewCall("reparent", this.label, { window: typeof windowValue === "string" ? windowValue : windowValue.label });
  };
  Webview.prototype.clearAllBrowsingData = function () { return webviewCall("clear_all_browsing_data", this.label); };
  Webview.prototype.setBackgroundColor = function (color) {
    return webviewCall("set_webview_background_color", this.label, { color: color });
  };
  Webview.prototype.toggleDevtools = function () { return webviewCall("internal_toggle_devtools", this.label); };

  function getCurrentWebview() { return new Webview(getCurrentWindow(), currentLabels.webview); }
  function getAllWebviews() {
    return invoke("plugin:webview|get_all_webviews").then(function (entries) {
      return entries.map(function (entry) { return new Webview(new Window(entry.windowLabel), entry.label); });
    });
  }

  var webview = freeze({ Webview: Webview, getCurrentWebview: getCurrentWebview, getAllWebviews: getAllWebviews });

  /* ---- webviewWindow ---- */

  function WebviewWindow(label) {
    Window.call(this, label);
    this.window = this;
  }
  WebviewWindow.prototype = Object.create(Window.prototype);
  WebviewWindow.prototype.constructor = WebviewWindow;
  ["position", "size", "setZoom", "clearAllBrowsingData", "setBackgroundColor", "toggleDevtools"].forEach(function (name) {
    WebviewWindow.prototype[name] = Webview.prototype[name];
  });
  WebviewWindow.getByLabel = function (label) {
    return getAllWebviews().then(function (all) {
      var found = all.find(function (w) { return w.label === label; });
      return found ? new WebviewWindow(label) : null;
    });
  };

  var webviewWindow = freeze({
    WebviewWindow: WebviewWindow,
    getCurrentWebviewWindow: function () { return new WebviewWindow(currentLabels.webview); },
    getAllWebviewWindows: function () {
      return getAllWebviews().then(function (all) {
        return all.map(function (w) { return new WebviewWindow(w.label); });
      });
    }
  });

  /* ---- mocks: replace the transport in tests of a page ---- */

  var mocks = freeze({
    mockIPC: function (handler) { mockHandler = handler; },
    mockWindows: function (current) { currentLabels.window = current; currentLabels.webview = current; },
    clearMocks: function () {
      mockHandler = null;
      currentLabels.window = "main";
      currentLabels.webview = "main";
    }
  });

  Object.defineProperty(window, "__NEVATRO_IPC__", {
    value: freeze({ run: runCallback }),
    enumerable: false
  });

  Object.defineProperty(window, "__NEVATRO__", {
    value: {},
    enumerable: false
  });
  var namespaces = {
    app: app, core: core, dpi: dpi, event: event, image: image, menu: menu, mocks: mocks,
    path: path, tray: tray, webview: webview, webviewWindow: webviewWindow, window: window_
  };
  Object.keys(namespaces).forEach(function (name) {
    Object.defineProperty(window.__NEVATRO__, name, { value: namespaces[name], enumerable: true });
  });
})();
