// The framework's page bridge, for a web view that has none of its own: the
// page's native calls travel to the editor's loopback server and come back as
// the framework's completion events. Injected at the top of the page's <head>.
(function () {
    'use strict';
    var key = '';
    try { key = new URLSearchParams(window.location.search).get('k') || ''; } catch (e) { key = ''; }
    var listeners = {};

    function dispatch(eventId, payload) {
        var list = (listeners[eventId] || []).slice();
        for (var i = 0; i < list.length; i++) {
            try { list[i](payload); } catch (e) { setTimeout(function () { throw e; }, 0); }
        }
    }

    function invoke(payload) {
        var resultId = payload ? payload.resultId : undefined;
        var failed = function () {
            dispatch('__juce__complete', { promiseId: resultId, result: { ok: false, error: 'The rack is not answering.' } });
        };
        var body;
        try {
            body = JSON.stringify({ name: payload.name, params: payload.params, resultId: resultId });
        } catch (e) { failed(); return; }
        fetch('/__juce__/invoke', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Sonivane-Key': key },
            body: body,
            cache: 'no-store'
        }).then(function (response) {
            if (response.status !== 200) throw new Error('status ' + response.status);
            return response.json();
        }).then(function (answer) {
            if (!answer || typeof answer !== 'object') throw new Error('no answer');
            dispatch('__juce__complete', { promiseId: answer.promiseId, result: answer.result === undefined ? null : answer.result });
        })['catch'](failed);
    }

    var backend = {
        addEventListener: function (eventId, fn) {
            (listeners[eventId] = listeners[eventId] || []).push(fn);
            return [eventId, fn];
        },
        removeEventListener: function (token) {
            var list = token && listeners[token[0]];
            if (!list) return;
            var at = list.indexOf(token[1]);
            if (at >= 0) list.splice(at, 1);
        },
        emitEvent: function (eventId, payload) {
            if (eventId === '__juce__invoke') invoke(payload);
            else dispatch(eventId, payload);
        }
    };

    window.__JUCE__ = window.__JUCE__ || {};
    window.__JUCE__.backend = backend;
    window.__JUCE__.initialisationData = window.__JUCE__.initialisationData || {};
})();
