'use strict';

// The shared part of the extension against a fake browser API, for what no
// headless browser here exercises: Firefox's way of taking over a download
// (paused, handed over, then cancelled or resumed) and the take-over rules.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '..', 'extension', 'link.js'), 'utf8');

// A fake browser API that records the calls made to it; `answer` is what the
// native messaging host replies (an Error to fail the call).
function load({options = {}, answer = {ok: true}, cookies = []} = {}) {
  const calls = [];
  const record = (name, result) => async (...args) => {
    calls.push([name, ...args]);
    if (result instanceof Error) throw result;
    return result;
  };
  const browser = {
    runtime: {sendNativeMessage: record('send', answer)},
    cookies: {getAll: record('cookies', cookies)},
    storage: {local: {get: async (defaults) => ({...defaults, ...options})}},
    downloads: {
      pause: record('pause'),
      resume: record('resume'),
      cancel: record('cancel'),
      erase: record('erase'),
    },
  };
  const context = vm.createContext({browser, console: {error: (text) => calls.push(['log', text])}, URL});
  vm.runInContext(source + '\nthis.VextoroLink = VextoroLink;', context);
  return {link: context.VextoroLink, calls};
}

// Objects made inside the extension's context, as plain values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));

const item = {
  id: 7,
  url: 'https://127.0.0.1/get?id=1',
  referrer: 'https://127.0.0.1/page.html',
  totalBytes: 5 * 1024 * 1024,
  incognito: false,
  filename: '/home/u/Downloads/Film.mp4',
};

test('a download that fits is paused, handed over with its cookies, then cancelled and erased', async () => {
  const {link, calls} = load({
    options: {takeOver: true},
    cookies: [{name: 'a', value: '1', path: '/'}, {name: 'b', value: '2', path: '/get'}],
  });
  assert.equal(await link.takeOver(item, link.baseName(item.filename)), true);
  assert.deepEqual(calls.map((c) => c[0]), ['pause', 'cookies', 'send', 'cancel', 'erase']);
  assert.deepEqual(plain(calls[2]), ['send', 'io.github.vextoro.vextoro', {
    url: item.url, referrer: item.referrer, cookie: 'b=2; a=1', filename: 'Film.mp4',
  }]);
});

test('a download Vextoro cannot take goes on in the browser', async () => {
  for (const answer of [{ok: false, error: 'no'}, new Error('host not found')]) {
    const {link, calls} = load({options: {takeOver: true}, answer});
    assert.equal(await link.takeOver(item, 'Film.mp4'), false);
    assert.deepEqual(calls.map((c) => c[0]), ['pause', 'cookies', 'send', 'log', 'resume']);
  }
});

test('the options decide which downloads are taken over', () => {
  const {link} = load();
  const on = {...link.DEFAULTS, takeOver: true};
  const cases = [
    [{}, 'Film.mp4', link.DEFAULTS, false],
    [{}, 'Film.mp4', on, true],
    [{incognito: true}, 'Film.mp4', on, false],
    [{url: 'blob:https://h/1'}, 'Film.mp4', on, false],
    [{url: 'ftp://h/a.iso'}, 'a.iso', on, true],
    [{totalBytes: 1024}, 'Film.mp4', on, false],
    [{totalBytes: -1}, 'Film.mp4', on, true],
    [{totalBytes: 1024}, 'Film.mp4', {...on, minSizeMiB: 0}, true],
    [{}, 'Film.mp4', {...on, fileTypes: 'iso, .MP4'}, true],
    [{}, 'Film.mkv', {...on, fileTypes: 'iso mp4'}, false],
    [{}, 'README', {...on, fileTypes: 'iso'}, false],
  ];
  for (const [change, name, options, expected] of cases)
    assert.equal(link.wanted({...item, ...change}, name, options), expected, JSON.stringify([change, name, options]));
});

test('the menu hands the link or the media with its page and no cookies', async () => {
  const {link, calls} = load();
  await link.menuClicked({srcUrl: 'http://h/pic.png', pageUrl: 'http://h/', frameUrl: 'http://h/frame'});
  assert.deepEqual(plain(calls), [['send', 'io.github.vextoro.vextoro', {url: 'http://h/pic.png', referrer: 'http://h/frame'}]]);
  await assert.rejects(link.menuClicked({linkUrl: 'javascript:void(0)', pageUrl: 'http://h/'}));
  assert.equal(calls.length, 1);
});
