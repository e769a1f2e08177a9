'use strict';

// Hands links to Vextoro through its native messaging host: the links of the
// context menu, and downloads the browser starts when the user lets Vextoro
// take them over. Shared by the background and the options page.
var VextoroLink = (() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const HOST = 'io.github.vextoro.vextoro';
  const DEFAULTS = {takeOver: false, minSizeMiB: 1, fileTypes: ''};
  const SCHEMES = ['http:', 'https:', 'ftp:'];

  function scheme(url) {
    try {
      return new URL(url).protocol;
    } catch {
      return '';
    }
  }

  function baseName(path) {
    return (path || '').split(/[\\/]/).pop();
  }

  // Sends one link; resolves when Vextoro has it, rejects with the reason otherwise.
  async function send(link) {
    const reply = await api.runtime.sendNativeMessage(HOST, link);
    if (!reply || reply.ok !== true) throw new Error(reply?.error || 'no answer from Vextoro');
    return reply;
  }

  // The Cookie header the browser would send for `url`: longer paths first.
  async function cookieHeader(url) {
    const cookies = await api.cookies.getAll({url});
    cookies.sort((a, b) => b.path.length - a.path.length);
    return cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  }

  // What the context menu calls: the link, or the media under the pointer.
  async function menuClicked(info) {
    const url = info.linkUrl || info.srcUrl;
    if (!SCHEMES.includes(scheme(url))) throw new Error('Vextoro takes http, https and ftp links only');
    return send({url, referrer: info.frameUrl || info.pageUrl || ''});
  }

  async function settings() {
    return api.storage.local.get(DEFAULTS);
  }

  function fileTypes(text) {
    return text.toLowerCase().split(/[\s,;]+/).map((t) => t.replace(/^\./, '')).filter((t) => t);
  }

  // Whether Vextoro is to have this download of the browser.
  function wanted(item, name, options) {
    if (!options.takeOver || item.incognito) return false;
    if (!SCHEMES.includes(scheme(item.finalUrl || item.url))) return false;
    const size = item.totalBytes > 0 ? item.totalBytes : item.fileSize;
    // A size the server did not say is no reason to keep the download.
    if (size > 0 && size < options.minSizeMiB * 1024 * 1024) return false;
    const types = fileTypes(options.fileTypes);
    if (types.length === 0) return true;
    const dot = name.lastIndexOf('.');
    return dot >= 0 && types.includes(name.slice(dot + 1).toLowerCase());
  }

  // Hands a download the browser has started to Vextoro when the options say
  // so: the browser's download is cancelled once Vextoro has the link, and
  // goes on when Vextoro cannot be reached. `holdBrowser` is paused before and
  // released after, whatever happens (Chromium waits for the file name).
  async function takeOver(item, name, holdBrowser = {}) {
    const options = await settings();
    if (!wanted(item, name, options)) {
      holdBrowser.release?.();
      return false;
    }
    const url = item.finalUrl || item.url;
    try {
      holdBrowser.pause ? await holdBrowser.pause() : await api.downloads.pause(item.id);
    } catch {
      // Finished already, or not yet pausable: handed over all the same.
    }
    try {
      await send({url, referrer: item.referrer || '', cookie: await cookieHeader(url), filename: name});
    } catch (error) {
      console.error(`Vextoro did not take ${url}: ${error.message}`);
      holdBrowser.release?.();
      await api.downloads.resume(item.id).catch(() => {});
      return false;
    }
    await api.downloads.cancel(item.id).catch(() => {});
    holdBrowser.release?.();
    await api.downloads.erase({id: item.id}).catch(() => {});
    return true;
  }

  return {DEFAULTS, baseName, menuClicked, settings, takeOver, wanted};
})();
