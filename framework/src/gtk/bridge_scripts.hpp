// The two halves of the page bridge, injected at document start into the top frame of every page
// of a window.
//
// The page half (the page's own script world) defines window.__FW_BRIDGE__.invoke. A call goes to
// the backend as a POST to fwipc://localhost/<command>; the engine adds the caller's Origin, which
// a page cannot forge. Where that request cannot be made (a page's content security policy, for
// one), the call is handed to the trusted half instead.
//
// The trusted half runs in an isolated script world that page scripts cannot reach, and only in
// the top frame. It alone can post to the script-message handler, so every message the handler
// receives comes from it, together with the top frame's own location as this world reads it. It
// also starts window moves from elements marked data-fw-drag-region.
//
// A command that answers raw bytes (pixel data) resolves with an ArrayBuffer on either route: the
// scheme answers them as application/octet-stream, the script-message reply as base64 after "2".
#pragma once

namespace fw::gtk {

inline constexpr const char* kPageBridgeScript = R"JS((function () {
  'use strict';
  if (window.__FW_BRIDGE__) return;
  var IPC = 'fwipc://localhost/';
  var seq = 0;
  var pending = Object.create(null);
  var dispatch = document.dispatchEvent.bind(document);
  var EventCtor = CustomEvent;
  var parse = JSON.parse, stringify = JSON.stringify;

  function decode(text) {
    try { return parse(text); } catch (e) { return text; }
  }
  function bodyOf(args) {
    if (args instanceof ArrayBuffer) return { bytes: true, data: new Uint8Array(args) };
    if (ArrayBuffer.isView(args)) {
      return { bytes: true, data: new Uint8Array(args.buffer, args.byteOffset, args.byteLength) };
    }
    return { bytes: false, data: stringify(args === undefined ? {} : args) };
  }
  function unbase64(text) {
    var s = atob(text), out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }
  function base64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }
  document.addEventListener('__fw_ipc_response', function (e) {
    var m;
    try { m = parse(e.detail); } catch (x) { return; }
    var p = pending[m.id];
    if (!p) return;
    delete pending[m.id];
    if (!m.ok) p.reject(decode(m.text));
    else if (m.bytes) p.resolve(unbase64(m.text));
    else p.resolve(decode(m.text));
  });
  function viaMessage(cmd, body) {
    return new Promise(function (resolve, reject) {
      var id = ++seq;
      pending[id] = { resolve: resolve, reject: reject };
      var detail = { id: id, cmd: cmd, bytes: body.bytes, body: body.bytes ? base64(body.data) : body.data };
      dispatch(new EventCtor('__fw_ipc_request', { detail: stringify(detail) }));
    });
  }
  function invoke(cmd, args) {
    var body;
    try { body = bodyOf(args); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    cmd = String(cmd);
    var request;
    try {
      // text/plain keeps the request "simple": no preflight round trip before each call.
      request = fetch(IPC + encodeURIComponent(cmd) + (body.bytes ? '?body=bytes' : ''), {
        method: 'POST', body: body.data, cache: 'no-store',
        headers: { 'Content-Type': 'text/plain' }
      });
    } catch (e) {
      return viaMessage(cmd, body);
    }
    return request.then(function (res) {
      if (res.status === 200 && res.headers.get('Content-Type') === 'application/octet-stream') {
        return res.arrayBuffer();
      }
      return res.text().then(function (text) {
        if (res.status === 200) return decode(text);
        throw { __fwAnswer: decode(text) };
      });
    }, function () {
      return viaMessage(cmd, body);
    }).catch(function (e) {
      if (e && Object.prototype.hasOwnProperty.call(e, '__fwAnswer')) throw e.__fwAnswer;
      throw e;
    });
  }
  Object.defineProperty(window, '__FW_BRIDGE__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();)JS";

inline constexpr const char* kTrustedBridgeScript = R"JS((function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fwipc;
  if (!handler) return;
  function answer(id, ok, text, bytes) {
    document.dispatchEvent(new CustomEvent('__fw_ipc_response', {
      detail: JSON.stringify({ id: id, ok: ok, bytes: !!bytes, text: text })
    }));
  }
  document.addEventListener('__fw_ipc_request', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (x) { return; }
    if (!m || typeof m.id !== 'number') return;
    handler.postMessage(JSON.stringify({
      kind: 'invoke', cmd: String(m.cmd), bytes: !!m.bytes, body: String(m.body), href: location.href
    })).then(function (reply) {
      reply = String(reply);
      var kind = reply.charAt(0);
      answer(m.id, kind === '1' || kind === '2', reply.slice(1), kind === '2');
    }, function (err) {
      answer(m.id, false, JSON.stringify(String(err && err.message || err)));
    });
  });
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !e.isTrusted || e.detail > 1) return;
    var t = e.target;
    if (t && t.nodeType !== 1) t = t.parentElement;
    if (!t || !t.closest) return;
    var region = t.closest('[data-fw-drag-region]');
    if (!region || region.getAttribute('data-fw-drag-region') === 'false') return;
    handler.postMessage(JSON.stringify({ kind: 'drag' }));
  }, true);
})();)JS";

}  // namespace fw::gtk
