# A real UPnP control point (GUPnP) that looks for the media server by SSDP
# on one interface, reads its device description and introspects its
# services, then prints what it found, one fact per line:
#   device <friendlyName>|<modelName>|<modelNumber>|<UDN>
#   service <serviceType> actions=<a,b,...> variables=<v,w,...>
#   done
# Exits 1 with "timeout" when the server is not complete within the limit.
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP, GUPnP  # noqa: E402

interface = sys.argv[1]
limit_seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20

loop = GLib.MainLoop()
state = {"pending": None, "lines": [], "failed": False, "seen": False}


def finish_if_done():
    if state["pending"] == 0:
        for line in state["lines"]:
            print(line)
        print("done")
        loop.quit()


def on_introspected(proxy, result, service_type):
    try:
        intro = proxy.introspect_finish(result)
    except GLib.Error as e:
        state["lines"].append("service %s error=%s" % (service_type, e.message))
        intro = None
    if intro is not None:
        actions = ",".join(intro.list_action_names())
        variables = ",".join(intro.list_state_variable_names())
        state["lines"].append("service %s actions=%s variables=%s" % (service_type, actions, variables))
    state["pending"] -= 1
    finish_if_done()


def on_device(control_point, device):
    if state["seen"]:
        return
    state["seen"] = True
    state["lines"].append("device %s|%s|%s|%s" % (device.get_friendly_name(), device.get_model_name(),
                                                 device.get_model_number(), device.get_udn()))
    services = device.list_services()
    state["pending"] = len(services)
    for service in services:
        service.introspect_async(None, on_introspected, service.get_service_type())
    finish_if_done()


def on_timeout():
    print("timeout")
    for line in state["lines"]:
        print(line)
    state["failed"] = True
    loop.quit()
    return False


context = GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
control_point.connect("device-proxy-available", on_device)
control_point.set_active(True)
GLib.timeout_add_seconds(limit_seconds, on_timeout)
loop.run()
sys.stdout.flush()
sys.exit(1 if state["failed"] else 0)
