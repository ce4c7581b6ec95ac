// Stand-in for the shell's injected IPC global, for the smoke check only: records every call and
// lets the driver fire events into the page. The server fills in the application's version.
(function () {
  var label = location.pathname.indexOf("/feed/compact") === 0 ? "pip" : "main";
  var callbacks = {}, next = 1, listeners = {};
  var log = [];
  var store = { geometry: { x: 40, y: 30, width: 300, height: 400 } };
  var answers = {
    "plugin:app|name": function () { return "Harvelo"; },
    "plugin:app|version": function () { return "@HARVELO_VERSION@"; },
    "plugin:store|load": function () { return 5; },
    "plugin:store|get": function (a) { return [store[a.key] === undefined ? null : store[a.key], store[a.key] !== undefined]; },
    "plugin:store|set": function (a) { store[a.key] = a.value; return null; },
    "plugin:window|outer_position": function () { return window.__pos; },
    "plugin:window|inner_size": function () { return { width: 600, height: 800 }; },
    "plugin:window|scale_factor": function () { return 2; },
    "plugin:event|listen": function (a) { listeners[a.event] = a.handler; return next++; },
    "play_alert_sound": function () { return null; }
  };
  var ipc = {
    label: label,
    invoke: function (cmd, args) {
      log.push([cmd, args]);
      var f = answers[cmd];
      return Promise.resolve(f ? f(args || {}) : null);
    },
    transformCallback: function (cb) { var id = next++; callbacks[id] = cb; return id; },
    unregisterCallback: function (id) { delete callbacks[id]; },
    __dispatch: function (h, e) { if (callbacks[h]) callbacks[h](e); }
  };
  Object.defineProperty(window, "__harvelo_ipc", { value: Object.freeze(ipc), enumerable: false });
  window.__pos = { x: 80, y: 60 }; window.__violations = []; document.addEventListener("securitypolicyviolation", function (e) { window.__violations.push(e.violatedDirective + " " + e.blockedURI); });
  window.__fake = {
    log: log, store: store,
    fire: function (event, payload) { var h = listeners[event]; if (h) ipc.__dispatch(h, { event: event, id: 1, payload: payload }); }
  };
})();
