#!/usr/bin/python3
"""Soak: the real server under a steady mixed load for a long, bounded time.

Run as root (it makes two network namespaces joined by a veth pair, so
nothing leaves the machine):

    bench/soak/soak.py --server build/bench/shell/ZanthMediaServer [--minutes 30]

The driver (this process, in the machine's namespaces) writes a library of
tagged WAV files, starts `ZanthMediaServer --headless --share DIR` in the
server namespace with a rescan period chosen so that exactly one periodic
rescan falls in the run, and starts the clients (this program again, with
--role clients) in the client namespace. While they run it adds and removes
folders of files in the shared folder and samples the server's resident
memory and open descriptors every ten seconds.

The clients (20 threads by default) browse, search, stream whole files and
byte ranges (some readers pause mid-stream), fetch the description, and
subscribe to the ContentDirectory's events, renewing and dropping their
subscriptions. Every answer is checked: Browse counts against the objects
listed, Search results against the library written, streamed bytes against
the files, subscriptions against the events that reach the callback.

At the end the driver prints one table and exits 1 when any answer was
wrong, resident memory grew by more than 10 % from its value five minutes
in, or descriptors grew.
"""
import argparse
import html
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import http.client
import http.server
import xml.etree.ElementTree as ElementTree

SERVER_ADDRESS = "10.78.0.1"
CLIENT_ADDRESS = "10.78.0.2"
# Every client thread is a host of its own, as players on a LAN are.
CLIENT_HOSTS = ["10.78.0.%d" % n for n in range(10, 74)]
CALLBACK_PORT = 5790
CONTENT_DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"
UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"
CHURN_ARTIST = "Churn Artist"


# ---------------------------------------------------------------- library

def wav_bytes(seconds, seed, tags):
    """A 44.1 kHz 16-bit stereo WAV with a LIST/INFO chunk of `tags`."""
    rng = random.Random(seed)
    frames = int(44100 * seconds)
    # A short random block repeated: distinct per file, cheap to make.
    block = bytes(rng.getrandbits(8) for _ in range(4096))
    data = (block * (frames * 4 // len(block) + 1))[: frames * 4]
    info = b"INFO"
    for key, value in tags:
        raw = value.encode("utf-8") + b"\0"
        if len(raw) % 2:
            raw += b"\0"
        info += key + struct.pack("<I", len(raw)) + raw
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"LIST" + struct.pack("<I", len(info)) +
            info + b"data" + struct.pack("<I", len(data)) + data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def write_track(path, title, artist, album, track, seconds, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tags = [(b"INAM", title), (b"IART", artist), (b"IPRD", album), (b"ITRK", str(track)), (b"ICRD", "2001")]
    with open(path + ".part", "wb") as out:
        out.write(wav_bytes(seconds, seed, tags))
    os.rename(path + ".part", path)


def make_library(music, artists, albums, tracks):
    """The stable part of the library; returns the manifest by title."""
    names = ["Björk", "坂本龍一", "Simon & Garfunkel", "Sigur Rós", "Nina \"Hi\" Simone", "Arvo Pärt",
             "Motörhead", "Los Lobos", "Ólafur Arnalds", "Mari Boine", "Yo La Tengo", "Ali Farka Touré"]
    manifest = {}
    seed = 0
    for a in range(artists):
        artist = names[a % len(names)] + ("" if a < len(names) else " %d" % a)
        for b in range(albums):
            album = "Album %d of %s" % (b + 1, artist)
            for t in range(tracks):
                seed += 1
                title = "Song %04d %s" % (seed, artist)
                path = os.path.join(music, artist, album, "%02d - Song %04d.wav" % (t + 1, seed))
                write_track(path, title, artist, album, t + 1, 0.5 + (seed % 7) * 0.4, seed)
                manifest[title] = {"path": path, "artist": artist, "album": album,
                                   "size": os.path.getsize(path)}
    # One long track, for the readers that pause.
    seed += 1
    title = "Long Song %s" % names[0]
    path = os.path.join(music, names[0], "Long", "01 - Long.wav")
    write_track(path, title, names[0], "Long of %s" % names[0], 1, 120, seed)
    manifest[title] = {"path": path, "artist": names[0], "album": "Long of %s" % names[0],
                       "size": os.path.getsize(path)}
    return manifest


def write_profile(app_folder, settings):
    """ProfileListFile.dat: 1292-byte records of a 260-byte key and a 1024-byte value."""
    os.makedirs(app_folder, mode=0o700, exist_ok=True)
    with open(os.path.join(app_folder, "ProfileListFile.dat"), "wb") as out:
        for key, value in settings.items():
            out.write(key.encode().ljust(260, b"\0") + value.encode().ljust(1024, b"\0") + bytes(8))


# ------------------------------------------------------------- namespaces

class Lab:
    """Two network namespaces joined by a veth pair."""

    def __init__(self):
        tag = "%d" % (os.getpid() % 100000)
        self.server_ns, self.client_ns = "zsoaks" + tag, "zsoakc" + tag
        self.made = []

    def run(self, *command):
        subprocess.run(command, check=True)

    def up(self):
        for ns in (self.server_ns, self.client_ns):
            self.run("ip", "netns", "add", ns)
            self.made.append(ns)
            self.run("ip", "-n", ns, "link", "set", "lo", "up")
        self.run("ip", "link", "add", "zsk0", "netns", self.server_ns, "type", "veth", "peer", "name", "zsk1",
                 "netns", self.client_ns)
        for ns, link, address in ((self.server_ns, "zsk0", SERVER_ADDRESS), (self.client_ns, "zsk1", CLIENT_ADDRESS)):
            self.run("ip", "-n", ns, "addr", "add", address + "/24", "dev", link)
            self.run("ip", "-n", ns, "link", "set", link, "up")
            self.run("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", link)
        for address in CLIENT_HOSTS:
            self.run("ip", "-n", self.client_ns, "addr", "add", address + "/24", "dev", "zsk1")

    def down(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], check=False)
        self.made = []


# ---------------------------------------------------------------- clients

class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0
        self.samples = []

    def add(self, what):
        with self.lock:
            self.count += 1
            if len(self.samples) < 20:
                self.samples.append(what[:400])


def soap_body(action, arguments):
    inner = "".join("<%s>%s</%s>" % (name, html.escape(str(value), quote=False), name) for name, value in arguments)
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%s xmlns:u="%s">%s</u:%s>'
            '</s:Body></s:Envelope>' % (action, CONTENT_DIRECTORY, inner, action))


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def request(method, path, body=None, headers=None, timeout=30):
    source = getattr(threading.current_thread(), "address", CLIENT_ADDRESS)
    connection = http.client.HTTPConnection(SERVER_ADDRESS, args.port, timeout=timeout, source_address=(source, 0))
    try:
        all_headers = {"Host": "%s:%d" % (SERVER_ADDRESS, args.port)}
        all_headers.update(headers or {})
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        return Answer(response.status, response.headers, response.read())
    finally:
        connection.close()


class ContentDirectory:
    def __init__(self):
        description = request("GET", "/rootDesc.xml").body.decode("utf-8")
        service = description[description.index(CONTENT_DIRECTORY):]
        self.control = re.search(r"<controlURL>([^<]+)</controlURL>", service).group(1)
        self.events = re.search(r"<eventSubURL>([^<]+)</eventSubURL>", service).group(1)

    def call(self, action, arguments):
        answer = request("POST", self.control, soap_body(action, arguments).encode("utf-8"),
                         {"Content-Type": 'text/xml; charset="utf-8"',
                          "SOAPACTION": '"%s#%s"' % (CONTENT_DIRECTORY, action)})
        if answer.status != 200:
            raise AssertionError("%s %s: HTTP %d %s" % (action, arguments, answer.status, answer.body[:200]))
        text = answer.body.decode("utf-8")
        values = {}
        for name in ("Result", "NumberReturned", "TotalMatches", "UpdateID"):
            found = re.search(r"<%s>(.*?)</%s>" % (name, name), text, re.S)
            values[name] = html.unescape(found.group(1)) if found else None
        didl = ElementTree.fromstring(values["Result"])
        returned, total = int(values["NumberReturned"]), int(values["TotalMatches"])
        objects = list(didl)
        if returned != len(objects) or total < returned:
            raise AssertionError("%s %s: NumberReturned %d, TotalMatches %d, %d objects" %
                                 (action, arguments, returned, total, len(objects)))
        return objects, total

    def browse(self, object_id, start=0, count=50):
        return self.call("Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseDirectChildren"),
                                    ("Filter", "*"), ("StartingIndex", start), ("RequestedCount", count),
                                    ("SortCriteria", "")])

    def search(self, criteria, start=0, count=50):
        return self.call("Search", [("ContainerID", "0"), ("SearchCriteria", criteria), ("Filter", "*"),
                                    ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", "")])

    def search_all(self, criteria):
        found, start = [], 0
        while True:
            objects, total = self.search(criteria, start, 100)
            found += objects
            start += len(objects)
            if not objects or start >= total:
                return found, total


def text_of(element, name):
    child = element.find(name)
    return child.text if child is not None else None


def res_url(item):
    res = item.find(DIDL + "res")
    if res is None or not res.text:
        return None
    return re.sub(r"^http://[^/]+", "", res.text)


class Notifications(http.server.BaseHTTPRequestHandler):
    """The event callback: records the SEQ numbers seen per SID."""
    seen = {}
    lock = threading.Lock()

    def do_NOTIFY(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        with Notifications.lock:
            Notifications.seen.setdefault(self.headers.get("SID"), []).append(int(self.headers.get("SEQ", "-1")))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *unused):
        pass


class Client(threading.Thread):
    def __init__(self, number, cds, manifest, containers, stop_at, failures, counts):
        super().__init__(daemon=True)
        self.rng = random.Random(number)
        self.address = CLIENT_HOSTS[number % len(CLIENT_HOSTS)]
        self.number, self.cds, self.manifest = number, cds, manifest
        self.containers, self.stop_at, self.failures, self.counts = containers, stop_at, failures, counts
        self.titles = sorted(manifest)
        self.artists = sorted({entry["artist"] for entry in manifest.values()})

    def run(self):
        operations = [(self.browse, 30), (self.search_artist, 10), (self.search_title, 10), (self.stream, 25),
                      (self.description, 5), (self.subscription, 10), (self.paused_stream, 2)]
        population = [op for op, weight in operations for _ in range(weight)]
        while time.monotonic() < self.stop_at:
            operation = self.rng.choice(population)
            try:
                operation()
                with self.failures.lock:
                    self.counts[operation.__name__] = self.counts.get(operation.__name__, 0) + 1
            except Exception as error:  # every failure is counted and sampled
                self.failures.add("%s: %r" % (operation.__name__, error))
            time.sleep(self.rng.uniform(0.02, 0.2))

    def browse(self):
        container = self.rng.choice(self.containers)
        objects, total = self.cds.browse(container, self.rng.randrange(0, 40), self.rng.choice([10, 50, 0]))
        for entry in objects:
            if entry.get("parentID") != container:
                raise AssertionError("child %s of %s names parent %s" % (entry.get("id"), container,
                                                                        entry.get("parentID")))

    def search_artist(self):
        artist = self.rng.choice(self.artists)
        expected = sum(1 for entry in self.manifest.values() if entry["artist"] == artist)
        found, total = self.cds.search_all('upnp:class derivedfrom "object.item.audioItem" and upnp:artist = "%s"' %
                                           artist.replace('"', '\\"'))
        titles = [text_of(item, DC + "title") for item in found]
        if total != expected or len(found) != expected or any(title not in self.manifest for title in titles):
            raise AssertionError("artist %s: %d found (total %d), %d expected" % (artist, len(found), total, expected))

    def search_title(self):
        title = self.rng.choice(self.titles)
        number = title.split(" ")[1] if title.startswith("Song ") else "Long"
        fragment = "Song %s" % number if number != "Long" else "Long Song"
        found, total = self.cds.search_all('dc:title contains "%s"' % fragment)
        titles = [text_of(item, DC + "title") for item in found]
        if titles != [title]:
            raise AssertionError("title contains %r: %s" % (fragment, titles))

    def item_for(self, title):
        found, _ = self.cds.search_all('dc:title = "%s"' % title.replace('"', '\\"'))
        if len(found) != 1:
            raise AssertionError("title %r: %d items" % (title, len(found)))
        return found[0]

    def stream(self):
        title = self.rng.choice(self.titles)
        entry = self.manifest[title]
        url = res_url(self.item_for(title))
        with open(entry["path"], "rb") as source:
            data = source.read()
        if self.rng.random() < 0.5:
            answer = request("GET", url)
            if answer.status != 200 or answer.body != data:
                raise AssertionError("GET %s: %d, %d bytes of %d" % (url, answer.status, len(answer.body), len(data)))
        else:
            first = self.rng.randrange(0, len(data))
            last = min(len(data) - 1, first + self.rng.randrange(0, 300000))
            answer = request("GET", url, headers={"Range": "bytes=%d-%d" % (first, last)})
            wanted = "bytes %d-%d/%d" % (first, last, len(data))
            if answer.status != 206 or answer.headers.get("Content-Range") != wanted or \
                    answer.body != data[first:last + 1]:
                raise AssertionError("GET %s range %d-%d: %d %s, %d bytes" %
                                     (url, first, last, answer.status, answer.headers.get("Content-Range"),
                                      len(answer.body)))

    def paused_stream(self):
        """A player that pauses: reads a little, holds the connection, leaves."""
        title = [t for t in self.titles if t.startswith("Long")][0]
        url = res_url(self.item_for(title))
        connection = socket.create_connection((SERVER_ADDRESS, args.port), timeout=30,
                                              source_address=(self.address, 0))
        try:
            connection.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (url, SERVER_ADDRESS, args.port)).encode())
            received = 0
            while received < 65536:
                piece = connection.recv(65536)
                if not piece:
                    raise AssertionError("stream closed after %d bytes" % received)
                received += len(piece)
            time.sleep(min(20.0, max(0.0, self.stop_at - time.monotonic())))
        finally:
            connection.close()

    def description(self):
        answer = request("GET", "/rootDesc.xml")
        if answer.status != 200 or b"urn:schemas-upnp-org:device:MediaServer:1" not in answer.body:
            raise AssertionError("description: %d" % answer.status)

    def subscription(self):
        callback = "<http://%s:%d/event/%d>" % (self.address, CALLBACK_PORT, self.number)
        answer = request("SUBSCRIBE", self.cds.events, headers={"CALLBACK": callback, "NT": "upnp:event",
                                                                "TIMEOUT": "Second-60"})
        sid = answer.headers.get("SID")
        if answer.status != 200 or not sid or answer.headers.get("TIMEOUT") != "Second-60":
            raise AssertionError("SUBSCRIBE: %d, SID %s, TIMEOUT %s" %
                                 (answer.status, sid, answer.headers.get("TIMEOUT")))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with Notifications.lock:
                if 0 in Notifications.seen.get(sid, []):
                    break
            time.sleep(0.1)
        else:
            raise AssertionError("no initial event for %s" % sid)
        renewal = request("SUBSCRIBE", self.cds.events, headers={"SID": sid, "TIMEOUT": "Second-60"})
        if renewal.status != 200 or renewal.headers.get("SID") != sid:
            raise AssertionError("renewal of %s: %d" % (sid, renewal.status))
        if self.rng.random() < 0.7:
            gone = request("UNSUBSCRIBE", self.cds.events, headers={"SID": sid})
            if gone.status != 200:
                raise AssertionError("UNSUBSCRIBE %s: %d" % (sid, gone.status))
        # Otherwise the subscription is dropped and left to expire.


def collect_containers(cds, limit=400):
    """Container IDs reachable from the root, breadth first, at most `limit`."""
    found, queue = [], ["0"]
    while queue and len(found) < limit:
        container = queue.pop(0)
        found.append(container)
        start = 0
        while True:
            objects, total = cds.browse(container, start, 100)
            for entry in objects:
                if entry.tag == DIDL + "container":
                    queue.append(entry.get("id"))
            start += len(objects)
            if not objects or start >= total or start >= 300:
                break
    return found


def run_clients():
    manifest = json.load(open(args.manifest))
    failures = Failures()
    deadline = time.monotonic() + 180
    while True:
        try:
            cds = ContentDirectory()
            _, total = cds.search('upnp:class derivedfrom "object.item.audioItem"', 0, 1)
            if total >= len(manifest):
                break
        except (OSError, AssertionError, ValueError, AttributeError):
            pass
        if time.monotonic() > deadline:
            print(json.dumps({"error": "the library was not served within 180 s"}), flush=True)
            return 1
        time.sleep(0.5)
    callback = http.server.ThreadingHTTPServer(("0.0.0.0", CALLBACK_PORT), Notifications)
    threading.Thread(target=callback.serve_forever, daemon=True).start()
    containers = collect_containers(cds)
    print("READY %d containers" % len(containers), flush=True)
    stop_at = time.monotonic() + args.seconds
    counts = {}
    clients = [Client(n, cds, manifest, containers, stop_at, failures, counts) for n in range(args.clients)]
    for client in clients:
        client.start()
    for client in clients:
        client.join(timeout=max(1.0, stop_at - time.monotonic()) + 120)
    alive = sum(1 for client in clients if client.is_alive())
    if alive:
        failures.add("%d clients still busy two minutes after the end" % alive)
    callback.shutdown()
    print(json.dumps({"failures": failures.count, "samples": failures.samples, "operations": counts,
                      "subscriptions_notified": len(Notifications.seen)}), flush=True)
    return 0


def verify_churn():
    """After the run: the churn files on disk are exactly the ones served."""
    expected = json.load(open(args.manifest))
    cds = ContentDirectory()
    deadline = time.monotonic() + 30
    while True:
        found, total = cds.search_all('upnp:class derivedfrom "object.item.audioItem" and upnp:artist = "%s"' %
                                      CHURN_ARTIST)
        titles = sorted(text_of(item, DC + "title") for item in found)
        if titles == sorted(expected) or time.monotonic() > deadline:
            break
        time.sleep(1)
    print(json.dumps({"served": len(titles), "on_disk": len(expected), "equal": titles == sorted(expected)}),
          flush=True)
    return 0


# ----------------------------------------------------------------- driver

def sample(pid):
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                values[key] = int(rest.split()[0])
    values["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return values


def drive():
    if os.geteuid() != 0:
        sys.exit("soak.py needs root: it makes network namespaces")
    server = os.path.abspath(args.server)
    if not os.access(server, os.X_OK):
        sys.exit("no server program at %s (build the release program first)" % server)
    work = args.workdir or tempfile.mkdtemp(prefix="zms-soak-")
    music, library = os.path.join(work, "music"), os.path.join(work, "library")
    xdg = os.path.join(work, "xdg")
    os.makedirs(library, exist_ok=True)
    print("writing the library in %s" % music, flush=True)
    manifest = make_library(music, args.artists, args.albums, args.tracks)
    manifest_file = os.path.join(work, "manifest.json")
    json.dump(manifest, open(manifest_file, "w"))
    # One periodic rescan lands in the run, after the five-minute mark.
    rescan_minutes = max(1, int(args.minutes * 0.6))
    app_folder = os.path.join(xdg, "Tolvan", "Lumo Streaming Server")
    write_profile(app_folder, {"RescanMinutes": str(rescan_minutes), "LogLevel": "info"})

    lab = Lab()
    server_process = None
    result = 1
    try:
        lab.up()
        environment = dict(os.environ, XDG_DATA_HOME=xdg, HOME=work)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            environment.pop(name, None)
        log = open(os.path.join(work, "server.log"), "wb")
        server_process = subprocess.Popen(["ip", "netns", "exec", lab.server_ns, server, "--headless", "--share", music,
                                           "--port", str(args.port), "--name", "Soak"],
                                          cwd=library, env=environment, stdout=log, stderr=subprocess.STDOUT)
        me = os.path.abspath(__file__)
        common = ["--port", str(args.port), "--manifest", manifest_file]
        clients = subprocess.Popen(["ip", "netns", "exec", lab.client_ns, sys.executable, me, "--role", "clients",
                                    "--seconds", str(args.minutes * 60), "--clients", str(args.clients)] + common,
                                   stdout=subprocess.PIPE, text=True)
        ready = clients.stdout.readline().strip()
        if not ready.startswith("READY"):
            print("clients did not start: %s" % ready)
            clients.wait(timeout=60)
            return 1
        print("%s; running %d clients for %d minutes (rescan every %d minutes)" %
              (ready, args.clients, args.minutes, rescan_minutes), flush=True)
        started = time.monotonic()
        samples, churn, churn_made, next_churn = [], [], 0, started + 15
        five_minutes = None
        while clients.poll() is None and time.monotonic() - started < args.minutes * 60 + 180:
            now = time.monotonic()
            values = sample(server_process.pid)
            values["t"] = now - started
            samples.append(values)
            if five_minutes is None and values["t"] >= min(300, args.minutes * 60 / 6):
                five_minutes = values
            if now >= next_churn:
                # A new folder of three tracks; the oldest of five goes.
                folder = os.path.join(music, "Churn", "Drop %03d" % churn_made)
                for n in range(3):
                    write_track(os.path.join(folder, "%02d.wav" % (n + 1)), "Churn %03d-%d" % (churn_made, n + 1),
                                CHURN_ARTIST, "Drop %03d" % churn_made, n + 1, 0.5, 100000 + churn_made * 10 + n)
                churn.append(folder)
                churn_made += 1
                if len(churn) > 5:
                    shutil.rmtree(churn.pop(0))
                next_churn = now + 15
            if len(samples) % 6 == 1:
                print("  %5.0f s  RSS %6d kB  fds %4d  threads %3d" %
                      (values["t"], values["VmRSS"], values["fds"], values["Threads"]), flush=True)
            time.sleep(10)
        summary = json.loads(clients.stdout.readline() or "{}")
        clients.wait(timeout=60)
        time.sleep(5)
        end = sample(server_process.pid)

        present = {}
        for folder in churn:
            for name in sorted(os.listdir(folder)):
                present["Churn %s-%d" % (folder[-3:], int(name[:2]))] = os.path.join(folder, name)
        churn_file = os.path.join(work, "churn.json")
        json.dump(present, open(churn_file, "w"))
        verify = subprocess.run(["ip", "netns", "exec", lab.client_ns, sys.executable, me, "--role", "verify"] +
                                ["--port", str(args.port), "--manifest", churn_file],
                                capture_output=True, text=True, timeout=120)
        churn_check = json.loads(verify.stdout or "{}")

        server_process.send_signal(signal.SIGTERM)
        exit_status = server_process.wait(timeout=30)
        server_process = None

        base = five_minutes or samples[0]
        growth = 100.0 * (end["VmRSS"] - base["VmRSS"]) / base["VmRSS"]
        peak = max(s["VmRSS"] for s in samples)
        scans = [line.strip() for line in open(os.path.join(app_folder, "log.txt"), errors="replace")
                 if "full scan" in line]
        rows = [
            ("run", "%d min, %d clients, %d churn folders added" % (args.minutes, args.clients, churn_made)),
            ("operations", ", ".join("%s %d" % pair for pair in sorted(summary.get("operations", {}).items()))),
            ("wrong answers", "%s" % summary.get("failures", "no summary")),
            ("RSS at %.0f s / end / peak (kB)" % base["t"], "%d / %d / %d (%+.1f %%)" %
             (base["VmRSS"], end["VmRSS"], peak, growth)),
            ("descriptors at %.0f s / end" % base["t"], "%d / %d" % (base["fds"], end["fds"])),
            ("threads at %.0f s / end" % base["t"], "%d / %d" % (base["Threads"], end["Threads"])),
            ("churn tracks served = on disk", "%s (%s of %s)" % (churn_check.get("equal"), churn_check.get("served"),
                                                                 churn_check.get("on_disk"))),
            ("subscriptions that got events", "%s" % summary.get("subscriptions_notified")),
            ("full scans logged", "%d" % len(scans)),
            ("server exit status after SIGTERM", "%d" % exit_status),
        ]
        width = max(len(name) for name, _ in rows)
        print()
        for name, value in rows:
            print("%s  %s" % (name.ljust(width), value))
        for line in summary.get("samples", []):
            print("  wrong: %s" % line)
        ok = (summary.get("failures") == 0 and growth <= 10.0 and end["fds"] <= base["fds"] and
              churn_check.get("equal") is True and exit_status == 0)
        print("\nsoak: %s" % ("passed" if ok else "FAILED"))
        for line in scans:
            print("  log: %s" % line)
        print("(work folder %s)" % work)
        result = 0 if ok else 1
    finally:
        if server_process is not None:
            server_process.kill()
        lab.down()
        if not args.keep and not args.workdir:
            shutil.rmtree(work, ignore_errors=True)
    return result


parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("--server", default="build/bench/shell/ZanthMediaServer")
parser.add_argument("--minutes", type=int, default=30)
parser.add_argument("--clients", type=int, default=20)
parser.add_argument("--artists", type=int, default=12)
parser.add_argument("--albums", type=int, default=3)
parser.add_argument("--tracks", type=int, default=6)
parser.add_argument("--port", type=int, default=5700)
parser.add_argument("--workdir")
parser.add_argument("--keep", action="store_true")
parser.add_argument("--role", choices=["driver", "clients", "verify"], default="driver")
parser.add_argument("--manifest")
parser.add_argument("--seconds", type=int, default=0)
args = parser.parse_args()

if __name__ == "__main__":
    sys.exit({"driver": drive, "clients": run_clients, "verify": verify_churn}[args.role]())
