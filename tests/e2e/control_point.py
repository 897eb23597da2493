#!/usr/bin/python3
"""A real UPnP control point for the end-to-end tests.

Finds the media server by SSDP on one interface with GUPnP, then prints what
it learned as one JSON document on standard output:

  describe  the device (name, UDN, model) and, for each service, its type,
            actions and state variables read from the service description
  browse    additionally walks the ContentDirectory tree page by page with
            BrowseDirectChildren, parses every Result with GUPnP-AV's
            DIDL-Lite parser, and lists every item with its res URLs
  fetch     browse, then GET every res URL whole and with a byte range and
            compare the bytes with the file the library stores for it
            (--library names files.db), and GET every album art URL; and
            report by file path, in "streams", what a player learns of the
            file from its res element: the values GUPnP-AV parsed (sample
            frequency, channels, bits per sample, duration in seconds, -1
            for an absent attribute, the protocolInfo's MIME type and DLNA
            operations) and the duration text, which GUPnP-AV keeps only in
            whole seconds

Exits 1 (with a reason on standard error) when nothing is found in time.
"""
import argparse
import json
import re
import sqlite3
import sys
import urllib.request
import xml.etree.ElementTree as ElementTree

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, GUPnP, GUPnPAV  # noqa: E402

MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
CONTENT_DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory"
PAGE = 7  # small on purpose, so that paging is exercised
DIDL_RES = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}res"


def stream_values(resource, durations):
    """One res element as a player reads it, as one line of name=value."""
    protocol = resource.get_protocol_info()
    values = [("sampleFrequency", resource.get_sample_freq()),
              ("nrAudioChannels", resource.get_audio_channels()),
              ("bitsPerSample", resource.get_bits_per_sample()),
              ("duration", resource.get_duration()),
              ("durationText", durations.get(resource.get_uri()) or "-"),
              ("mime", protocol.get_mime_type() if protocol else "-"),
              ("dlnaOperation", int(protocol.get_dlna_operation()) if protocol else -1)]
    return " ".join("%s=%s" % pair for pair in values)


class Finder:
    def __init__(self, args):
        self.args = args
        self.result = None
        self.error = None
        self.loop = GLib.MainLoop()
        self.context = GUPnP.Context.new_full(args.interface, None, 0, Gio.SocketFamily.IPV4)
        self.cp = GUPnP.ControlPoint.new(self.context, MEDIA_SERVER)
        self.cp.connect("device-proxy-available", self.on_device)
        self.pending = 0
        self.device = None

    def run(self):
        self.cp.set_active(True)
        GLib.timeout_add(int(self.args.timeout * 1000), self.on_timeout)
        self.loop.run()
        return self.result

    def on_timeout(self):
        self.error = self.error or "timed out"
        self.loop.quit()
        return False

    def on_device(self, cp, proxy):
        if self.device is not None:
            return
        self.device = {
            "friendlyName": proxy.get_friendly_name(),
            "udn": proxy.get_udn(),
            "modelName": proxy.get_model_name(),
            "modelNumber": proxy.get_model_number(),
            "manufacturer": proxy.get_manufacturer(),
            "location": proxy.get_location(),
            "services": [],
        }
        services = proxy.list_services()
        self.pending = len(services)
        for service in services:
            service.introspect_async(None, self.on_introspection, service)

    def on_introspection(self, service, result, proxy):
        entry = {"type": service.get_service_type()}
        try:
            intro = service.introspect_finish(result)
            entry["actions"] = sorted(intro.list_action_names())
            entry["stateVariables"] = sorted(intro.list_state_variable_names())
            # One-line forms, easy to compare whole.
            entry["actionList"] = ",".join(entry["actions"])
            entry["stateVariableList"] = ",".join(entry["stateVariables"])
        except GLib.Error as e:
            entry["error"] = e.message
        self.device["services"].append(entry)
        if service.get_service_type().startswith(CONTENT_DIRECTORY):
            self.content_directory = service
        self.pending -= 1
        if self.pending == 0:
            if self.args.mode in ("browse", "fetch"):
                self.walk()
            if self.args.mode == "fetch":
                self.fetch()
                self.search()
            self.result = self.device
            self.loop.quit()

    # The tree walk runs synchronous calls; the device is already known.
    def browse(self, object_id, start):
        action = GUPnP.ServiceProxyAction.new_from_list(
            "Browse",
            ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"],
            [object_id, "BrowseDirectChildren", "*", start, PAGE, ""],
        )
        self.content_directory.call_action(action, None)
        ok, values = action.get_result_list(
            ["Result", "NumberReturned", "TotalMatches"], [str, int, int])
        return values

    def walk(self):
        items, containers, errors = [], [], []
        queue, seen = ["0"], set()
        while queue:
            object_id = queue.pop(0)
            if object_id in seen:
                errors.append("container seen twice: " + object_id)
                continue
            seen.add(object_id)
            start = 0
            while True:
                try:
                    didl, returned, total = self.browse(object_id, start)
                except GLib.Error as e:
                    errors.append("%s: %s" % (object_id, e.message))
                    break
                parser = GUPnPAV.DIDLLiteParser()
                found = []
                parser.connect("container-available", lambda p, c: found.append(("c", c)))
                parser.connect("item-available", lambda p, i: found.append(("i", i)))
                try:
                    parser.parse_didl(didl)
                except GLib.Error as e:
                    errors.append("%s: unparsable result: %s" % (object_id, e.message))
                    break
                if len(found) != returned:
                    errors.append("%s: NumberReturned %d but %d objects" % (object_id, returned, len(found)))
                try:
                    durations = {res.text: res.get("duration")
                                 for res in ElementTree.fromstring(didl).iter(DIDL_RES)}
                except ElementTree.ParseError as e:
                    errors.append("%s: result is not XML: %s" % (object_id, e))
                    durations = {}
                for kind, obj in found:
                    if kind == "c":
                        containers.append({"id": obj.get_id(), "parent": obj.get_parent_id(),
                                           "title": obj.get_title()})
                        queue.append(obj.get_id())
                    else:
                        items.append({"id": obj.get_id(), "parent": obj.get_parent_id(),
                                      "title": obj.get_title(),
                                      "refID": obj.get_ref_id(),
                                      "res": [r.get_uri() for r in obj.get_resources()],
                                      "resValues": {r.get_uri(): stream_values(r, durations)
                                                    for r in obj.get_resources()},
                                      "albumArt": obj.get_album_art()})
                start += returned
                if returned == 0 or start >= total:
                    break
        self.device["containers"] = containers
        self.device["items"] = items
        self.device["errors"] = errors


    def search(self):
        """A few Searches; counts the distinct items each returns."""
        queries = {
            "audioItems": ("0", 'upnp:class derivedfrom "object.item.audioItem"'),
            "songs": ("1$4", "*"),
            "titleContainsA": ("0", 'dc:title contains "a"'),
        }
        counts = {}
        for name, (container, criteria) in queries.items():
            action = GUPnP.ServiceProxyAction.new_from_list(
                "Search",
                ["ContainerID", "SearchCriteria", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"],
                [container, criteria, "*", 0, 0, ""])
            try:
                self.content_directory.call_action(action, None)
                ok, (didl, returned, total) = action.get_result_list(
                    ["Result", "NumberReturned", "TotalMatches"], [str, int, int])
            except GLib.Error as e:
                self.device["errors"].append("search %s: %s" % (name, e.message))
                continue
            parser = GUPnPAV.DIDLLiteParser()
            ids, containers = [], []
            parser.connect("item-available", lambda p, i: ids.append(i.get_id()))
            parser.connect("container-available", lambda p, c: containers.append(c.get_id()))
            parser.parse_didl(didl)
            if len(ids) != len(set(ids)) or len(ids) + len(containers) != returned:
                self.device["errors"].append("search %s: %d items (%d distinct), %d containers, NumberReturned %d"
                                             % (name, len(ids), len(set(ids)), len(containers), returned))
            counts[name] = len(set(ids))
        self.device["searches"] = counts

    def fetch(self):
        """Checks every res and album art URL against the stored files."""
        db = sqlite3.connect("file:%s?mode=ro" % self.args.library, uri=True)
        errors = self.device["errors"]
        checked = {"res": 0, "ranges": 0, "albumArt": 0}
        seen = set()
        streams = {}
        for item in self.device["items"]:
            # Every view of a file (songs, albums, folders...) must tell the same.
            for uri, values in item["resValues"].items():
                match = re.search(r"/MediaItems/(\d+)\.", uri)
                row = match and db.execute("SELECT PATH from DETAILS where ID = ?",
                                           (int(match.group(1)),)).fetchone()
                if row and streams.setdefault(row[0], values) != values:
                    errors.append("%s: %s here, %s elsewhere" % (item["id"], values, streams[row[0]]))
            for uri in item["res"]:
                if uri in seen:
                    continue
                seen.add(uri)
                match = re.search(r"/MediaItems/(\d+)\.", uri)
                if not match:
                    errors.append("unexpected res URL " + uri)
                    continue
                row = db.execute("SELECT PATH from DETAILS where ID = ?", (int(match.group(1)),)).fetchone()
                if not row:
                    errors.append("no details for " + uri)
                    continue
                with open(row[0], "rb") as f:
                    expected = f.read()
                with urllib.request.urlopen(uri, timeout=10) as answer:
                    body = answer.read()
                if body != expected:
                    errors.append("%s: %d bytes differ from %s" % (uri, len(body), row[0]))
                checked["res"] += 1
                first, last = 7, min(len(expected) - 1, 7 + 4099)
                request = urllib.request.Request(uri, headers={"Range": "bytes=%d-%d" % (first, last)})
                with urllib.request.urlopen(request, timeout=10) as answer:
                    status, part = answer.status, answer.read()
                    content_range = answer.headers.get("Content-Range")
                if status != 206 or part != expected[first:last + 1] or \
                        content_range != "bytes %d-%d/%d" % (first, last, len(expected)):
                    errors.append("%s: range %d-%d answered %d %s" % (uri, first, last, status, content_range))
                checked["ranges"] += 1
            art = item["albumArt"]
            if art and art not in seen:
                seen.add(art)
                with urllib.request.urlopen(art, timeout=10) as answer:
                    kind, body = answer.headers.get("Content-Type", ""), answer.read()
                if not kind.startswith("image/") or not body:
                    errors.append("%s: album art answered %s, %d bytes" % (art, kind, len(body)))
                checked["albumArt"] += 1
        self.device["checked"] = checked
        self.device["streams"] = streams


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["describe", "browse", "fetch"])
    parser.add_argument("--library", help="files.db of the server, for fetch")
    parser.add_argument("--interface", required=True)
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()
    finder = Finder(args)
    result = finder.run()
    if result is None:
        print("no media server found: %s" % finder.error, file=sys.stderr)
        return 1
    json.dump(result, sys.stdout, indent=1, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
