#!/usr/bin/env python3
"""Drives a headless Chromium with Vextoro's extension through chromedriver
(WebDriver over HTTP, standard library only), for the browser tests.

Usage: drive_chromium.py EXTENSION_DIR PROFILE_DIR ACTION...
Actions, done in order:
  take-over          switch "Let Vextoro take over downloads" on in the
                     extension's options page (minimum size 0)
  click PAGE_URL ID  open the page and click the element with that id
  menu LINK PAGE_URL call what the context menu "Download with Vextoro" calls,
                     for LINK found on PAGE_URL
  wait-download-gone wait until the browser lists no download any more
Prints one line per action ("ok ACTION" or "failed ACTION: why") and exits
with status 0 only when all succeeded.
"""

import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

EXTENSION_ID = 'hmmlgpjakokegldefhbjjmaihcpkcjgb'
CHROMIUM = '/usr/lib/chromium/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, extension_dir, profile_dir):
        self.port = free_port()
        log = open(os.path.join(profile_dir, 'chromedriver.log'), 'w')
        self.process = subprocess.Popen(
            [CHROMEDRIVER, f'--port={self.port}', '--allowed-ips=127.0.0.1'],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.base = f'http://127.0.0.1:{self.port}'
        deadline = time.time() + 30
        while True:
            try:
                self.call('GET', '/status')
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        arguments = [
            '--headless=new', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--disable-quic', f'--user-data-dir={profile_dir}/chromium',
            f'--load-extension={extension_dir}',
            f'--disable-extensions-except={extension_dir}',
        ]
        if os.geteuid() == 0:
            arguments.append('--no-sandbox')
        capabilities = {'capabilities': {'alwaysMatch': {
            'browserName': 'chrome',
            'goog:chromeOptions': {'binary': CHROMIUM, 'args': arguments},
        }}}
        self.session = self.call('POST', '/session', capabilities)['sessionId']

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return json.load(response).get('value')
        except urllib.error.HTTPError as error:
            raise RuntimeError(error.read().decode(errors='replace')) from None

    def command(self, method, path, body=None):
        return self.call(method, f'/session/{self.session}{path}', body)

    def navigate(self, url):
        self.command('POST', '/url', {'url': url})

    def script(self, source, *arguments):
        return self.command('POST', '/execute/async', {'script': source, 'args': list(arguments)})

    def element(self, css):
        found = self.command('POST', '/element', {'using': 'css selector', 'value': css})
        return next(iter(found.values()))

    def click(self, css):
        self.command('POST', f'/element/{self.element(css)}/click', {})

    def quit(self):
        try:
            self.command('DELETE', '')
        finally:
            self.process.terminate()
            self.process.wait(10)


def options_page(driver):
    driver.navigate(f'chrome-extension://{EXTENSION_ID}/options.html')


def take_over(driver):
    options_page(driver)
    # As a user would: the box, then the size field it opens.
    driver.click('#takeOver')
    size = driver.element('#minSizeMiB')
    driver.command('POST', f'/element/{size}/clear', {})
    driver.command('POST', f'/element/{size}/value', {'text': '0\t'})
    stored = driver.script('''const done = arguments[arguments.length - 1];
        const wait = () => chrome.storage.local.get(null).then((o) =>
            o.takeOver === true && o.minSizeMiB === 0 ? done(o) : setTimeout(wait, 100));
        wait();''')
    if not stored:
        raise RuntimeError('the options were not stored')


def click(driver, page, element_id):
    driver.navigate(page)
    driver.click(f'#{element_id}')


def menu(driver, link, page):
    options_page(driver)
    result = driver.script('''const done = arguments[arguments.length - 1];
        VextoroLink.menuClicked({menuItemId: 'vextoro-link', linkUrl: arguments[0], pageUrl: arguments[1]})
            .then(() => done('ok'), (e) => done('failed: ' + e.message));''', link, page)
    if result != 'ok':
        raise RuntimeError(result)


def wait_download_gone(driver):
    options_page(driver)
    result = driver.script('''const done = arguments[arguments.length - 1];
        const deadline = Date.now() + 30000;
        const look = () => chrome.downloads.search({}).then((items) => {
          if (items.length === 0) done('ok');
          else if (Date.now() > deadline) done(JSON.stringify(items));
          else setTimeout(look, 200);
        });
        look();''')
    if result != 'ok':
        raise RuntimeError('the browser still lists ' + result)


def main(argv):
    extension_dir, profile_dir, actions = argv[1], argv[2], argv[3:]
    driver = Driver(extension_dir, profile_dir)
    ok = True
    try:
        while actions:
            action = actions.pop(0)
            try:
                if action == 'take-over':
                    take_over(driver)
                elif action == 'click':
                    page, element_id = actions.pop(0), actions.pop(0)
                    click(driver, page, element_id)
                elif action == 'menu':
                    link, page = actions.pop(0), actions.pop(0)
                    menu(driver, link, page)
                elif action == 'wait-download-gone':
                    wait_download_gone(driver)
                else:
                    raise RuntimeError('unknown action')
                print(f'ok {action}', flush=True)
            except Exception as error:  # reported, and the run goes on to quit
                print(f'failed {action}: {error}', flush=True)
                ok = False
                break
    finally:
        driver.quit()
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
