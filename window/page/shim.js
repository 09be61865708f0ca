// The rack's bridge for this page: window.__JUCE__.backend, as the framework's
// web view offers it, carried over HTTP to the editor's own loopback server.
//
// The page emits "__juce__invoke" with {name, params, resultId}; the shim posts it
// to /__juce__/invoke with the editor's key (the "k" of this page's address) and
// emits the answer {promiseId, result} as "__juce__complete" (a native function
// that answers nothing gives null). A call that fails or gets any status but 200
// completes with {ok: false, error: "The rack is not answering."}. No time-out:
// a call waits as long as the rack takes.
(function () {
  "use strict";
  if (window.__JUCE__ && window.__JUCE__.backend) return;

  var key = new URLSearchParams(window.location.search).get("k") || "";
  var listeners = new Map();
  var nextListener = 0;
  var NOT_ANSWERING = { ok: false, error: "The rack is not answering." };

  function emitByBackend(eventId, payload) {
    var forEvent = listeners.get(eventId);
    if (!forEvent) return;
    Array.from(forEvent.values()).forEach(function (listener) {
      try {
        listener(payload);
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }

  function invoke(call) {
    call = call || {};
    var resultId = call.resultId;
    var body = JSON.stringify({
      name: String(call.name),
      params: Array.isArray(call.params) ? call.params : [],
      resultId: resultId
    });
    fetch("/__juce__/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Sonivane-Key": key },
      body: body,
      cache: "no-store",
      credentials: "omit"
    })
      .then(function (response) {
        if (response.status !== 200) throw new Error("status " + response.status);
        return response.json();
      })
      .then(function (answer) {
        var result = answer && answer.result !== undefined ? answer.result : null;
        emitByBackend("__juce__complete", { promiseId: resultId, result: result });
      })
      .catch(function () {
        emitByBackend("__juce__complete", { promiseId: resultId, result: NOT_ANSWERING });
      });
  }

  var backend = {
    addEventListener: function (eventId, listener) {
      if (!listeners.has(eventId)) listeners.set(eventId, new Map());
      var id = nextListener++;
      listeners.get(eventId).set(id, listener);
      return [eventId, id];
    },
    removeEventListener: function (token) {
      if (!Array.isArray(token)) return;
      var forEvent = listeners.get(token[0]);
      if (forEvent) forEvent.delete(token[1]);
    },
    emitEvent: function (eventId, object) {
      if (eventId === "__juce__invoke") invoke(object);
    },
    emitByBackend: emitByBackend
  };

  // Added to whatever object the page's host already set up, never replacing it.
  window.__JUCE__ = window.__JUCE__ || {};
  window.__JUCE__.backend = backend;
  window.__JUCE__.initialisationData = { __juce__platform: ["linux"] };
})();
