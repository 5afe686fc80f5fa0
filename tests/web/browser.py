"""What the web page's cases stand on beyond the bridge's harness: a mosquitto that also serves
the page and MQTT over WebSockets on a loopback port, and headless Chromium driven by
ChromeDriver, with the page's state read back as the DOM shows it."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))

from harness import LIMIT, Broker, RabbitBroker, expect, free_port, wait_until  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


class WebBroker(Broker):
    """The bridge's listener on 127.0.0.1, and a second one for browsers: MQTT over WebSockets
    and the page's files. mosquitto 2.0.11 binds a websockets listener to the interface named
    in place of an address, so "lo" keeps it on loopback (an address there is ignored)."""

    def __init__(self, work, page, users=None, acl=None):
        super().__init__(work, users=users)
        self.page, self.acl = page, acl
        self.ws_port = free_port()

    def _config(self):
        path = super()._config()
        lines = []
        if self.acl:
            acl_path = os.path.join(self.work, "acl")
            with open(acl_path, "w") as f:
                f.write(self.acl)
            lines.append(f"acl_file {acl_path}")
        lines += [f"listener {self.ws_port} lo", "protocol websockets", f"http_dir {self.page}"]
        with open(path, "a") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def start(self):
        super().start()
        import socket

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.ws_port)) == 0
        wait_until(listening, "mosquitto's websockets listener")

    def url(self):
        return f"http://127.0.0.1:{self.ws_port}/"


class AedesBroker:
    """aedes from the page's npm folder (the test dependency the lockfile pins): MQTT 3.1.1
    only, plain MQTT on 127.0.0.1 for the bridge, and the page with MQTT over WebSockets on a
    second port of 127.0.0.1 (tests/web/aedes_broker.js). Nothing is retained across a stop."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aedes_broker.js")

    def __init__(self, work, page):
        self.work, self.page = work, page
        self.modules = os.path.join(os.path.dirname(page), "npm", "node_modules")
        self.port, self.ws_port = free_port(), free_port()
        self.process = None
        self.log_path = os.path.join(work, "aedes.log")

    def start(self):
        node = shutil.which("node") or "/usr/bin/node"
        with open(self.log_path, "a") as log:
            # stdin stays open while this process lives: the broker ends when it ends.
            self.process = subprocess.Popen(
                [node, self.SCRIPT, self.modules, self.page, str(self.port), str(self.ws_port)],
                stdin=subprocess.PIPE, stdout=log, stderr=log)

        def listening():
            expect(self.process.poll() is None, "aedes ended: see " + self.log_path)
            with open(self.log_path) as f:
                return "listening" in f.read()
        wait_until(listening, "aedes to listen")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=LIMIT)
        if self.process and self.process.stdin:
            self.process.stdin.close()

    def url(self):
        return f"http://127.0.0.1:{self.ws_port}/"


class PageSite:
    """The page's files from a plain web server of 127.0.0.1, for a broker that serves none."""

    def __init__(self, page):
        import functools
        import http.server
        import threading

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        handler = functools.partial(Quiet, directory=page)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RabbitWebBroker(RabbitBroker):
    """RabbitMQ 3.10 with its MQTT and Web MQTT plugins (3.1.1 only; retained messages go to
    exact subscriptions only), MQTT over WebSockets on 127.0.0.1 at /ws; the page comes from
    a web server of its own, as RabbitMQ serves no files."""

    def __init__(self, work, page):
        super().__init__(work)
        self.ws_port = free_port()
        with open(os.path.join(self.folder, "rabbitmq.conf"), "a") as conf:
            conf.write(f"web_mqtt.tcp.ip = 127.0.0.1\nweb_mqtt.tcp.port = {self.ws_port}\n")
        with open(os.path.join(self.folder, "enabled_plugins"), "w") as plugins:
            plugins.write("[rabbitmq_mqtt,rabbitmq_web_mqtt].\n")
        self.site = PageSite(page)

    def stop(self):
        super().close()
        self.site.close()

    def ws_url(self):
        return f"ws://127.0.0.1:{self.ws_port}/ws"

    def url(self):
        return self.site.url


def chromium():
    return os.environ.get("SCHALTIX_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"


# What the page shows, read from its DOM in one go.
SNAPSHOT = """
const seen = (e) => e.getClientRects().length > 0;
return [...document.querySelectorAll('section.bridge')].map(s => ({
  id: s.dataset.bridge,
  offline: s.classList.contains('offline'),
  shown: seen(s),
  badge: s.querySelector('header .badge').textContent,
  line: s.querySelector('.line').textContent,
  stats: s.querySelector('.stats').hidden ? null : s.querySelector('.stats').textContent,
  cards: [...s.querySelectorAll('article.card:not([hidden])')].map(a => ({
    title: a.querySelector('h3').textContent,
    offline: a.classList.contains('offline'),
    shown: seen(a),
    // In the order of their numbers, wherever a group put them.
    groups: [...a.querySelectorAll('li.group [role=group]')].map(g => ({
      label: g.textContent && document.getElementById(g.getAttribute('aria-labelledby')).textContent,
      relays: [...g.querySelectorAll('li.relay')].map(li => Number(li.dataset.relay)),
    })),
    covers: [...a.querySelectorAll('.cover')].map(v => ({
      name: v.dataset.cover, shown: seen(v),
      label: document.getElementById(v.getAttribute('aria-labelledby')).textContent,
      state: v.querySelector('.cover-state').textContent,
      about: v.querySelector('.cover-about').textContent,
      error: v.querySelector('.error').textContent,
      buttons: [...v.querySelectorAll('button')].map(b => ({
        text: b.textContent, label: b.getAttribute('aria-label'), disabled: b.disabled,
        pending: b.classList.contains('pending')})),
    })),
    relays: [...a.querySelectorAll('li.relay')].sort((x, y) => x.dataset.relay - y.dataset.relay).map(li => {
      const sw = li.querySelector('.switch');
      return {name: sw.querySelector('.name').textContent, state: sw.dataset.state,
              label: sw.getAttribute('aria-label'), shown: seen(sw),
              pressed: sw.getAttribute('aria-pressed'), pending: sw.classList.contains('pending'),
              busy: sw.getAttribute('aria-disabled') === 'true',
              disabled: sw.disabled, pulseDisabled: li.querySelector('.pulse').disabled,
              limit: li.querySelector('.limit').textContent,
              count: li.querySelector('.count').textContent,
              changed: li.querySelector('.changed').textContent,
              error: li.querySelector('.error').textContent};
    })
  }))
}));
"""


class Browser:
    def __init__(self, work, width=1280, height=900, mobile=False, dark=False, args=()):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
        options = webdriver.ChromeOptions()
        options.binary_location = chromium()
        for arg in ("--headless", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--no-first-run",
                    "--disable-quic", "--disable-extensions", f"--user-data-dir={self.profile}",
                    f"--window-size={width},{height}", *args):
            options.add_argument(arg)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root without it
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver_path = (os.environ.get("SCHALTIX_CHROMEDRIVER") or shutil.which("chromedriver")
                       or "/usr/bin/chromedriver")
        self.driver = webdriver.Chrome(
            service=Service(driver_path, log_path=os.path.join(work, "chromedriver.log")),
            options=options)
        self.driver.set_script_timeout(LIMIT)
        # The window's inside, exactly: a headless window's size counts a frame around it.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 2 if mobile else 1,
            "mobile": mobile})
        if dark:
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.console = []

    def open(self, url):
        self.driver.get(url)
        wait_until(lambda: self.driver.execute_script(
            "return !!(window.Schaltix && Schaltix.app)"), "the page's script to start")

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def logs(self):
        self.console += self.driver.get_log("browser")
        return self.console

    def errors(self):
        return [e for e in self.logs() if e["level"] == "SEVERE"]

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def snapshot(self):
        return self.js(SNAPSHOT)

    def bridge(self, bridge_id):
        for b in self.snapshot():
            if b["id"] == bridge_id:
                return b
        return None

    def status(self):
        return self.js("return document.getElementById('status').textContent")

    def relay_button(self, bridge_id, card, relay, kind="switch"):
        selector = (f'article[aria-labelledby="b-{bridge_id}-c{card}"] '
                    f'li.relay[data-relay="{relay}"] button.{kind}')
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def settle(self):
        """Two frames: what the page drew is laid out, and cards coming into view have their
        size (content-visibility draws them only then)."""
        self.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")

    def click(self, bridge_id, card, relay, kind="switch"):
        button = self.relay_button(bridge_id, card, relay, kind)
        self.js("arguments[0].scrollIntoView({block: 'center'})", button)
        self.settle()
        button.click()

    def relay(self, bridge_id, card, relay):
        b = self.bridge(bridge_id)
        if not b or len(b["cards"]) < card:
            return None
        return b["cards"][card - 1]["relays"][relay - 1]

    def wait_relay(self, bridge_id, card, relay, what, predicate, limit=LIMIT):
        def holds():
            r = self.relay(bridge_id, card, relay)
            return r if r and predicate(r) else None
        return wait_until(holds, f"{bridge_id} card {card} relay {relay}: {what}", limit)

    def login(self, username, password, remember=False):
        self.js("document.getElementById('login').open = true;"
                "document.getElementById('status').textContent = ''")
        form = self.driver.find_element(By.ID, "connect")
        for name, value in (("username", username), ("password", password)):
            field = form.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)
        box = form.find_element(By.NAME, "remember")
        if box.is_selected() != remember:
            box.click()
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()

    def axe_violations(self, built):
        """axe-core's violations on the page as it is now (axe from the page's npm folder in
        `built`, the version the lockfile pins), as "rule: its first nodes" lines."""
        if not self.js("return !!window.axe"):
            with open(os.path.join(built, "npm", "node_modules", "axe-core", "axe.min.js")) as f:
                self.js(f.read())
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations.map(v =>
              v.id + ': ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', '))),
              e => done(['axe failed: ' + e]));""")

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        expect(self.driver.save_screenshot(path), "the screenshot was not saved: " + path)
