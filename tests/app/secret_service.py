#!/usr/bin/python3
"""A scripted Secret Service for the key-store tests: the cases a real key store cannot produce
on demand (a dismissed or a pending unlock prompt, an item or a collection that stays locked, no
default collection, a provider that leaves the bus while a prompt is up). It speaks the
freedesktop Secret Service protocol with the "plain" session only, and takes orders from the
tests on the object /test (interface test.Control).

Started with --replace it takes the bus name over from the running one; with --vanish it waits
until nobody holds the name and then takes it."""

import subprocess
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/test"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
PROMPT_IFACE = "org.freedesktop.Secret.Prompt"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class IsLocked(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class Properties(dbus.service.Object):
    """Objects whose properties libsecret's proxies load with GetAll."""

    iface = ""

    def props(self):
        return {}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props()[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props() if iface in ("", self.iface) else {}

    @dbus.service.method(PROPS_IFACE, in_signature="ssv")
    def Set(self, iface, name, value):
        if name == "Label":
            self.label = str(value)


class Item(Properties):
    iface = ITEM_IFACE

    def __init__(self, state, path, attributes, secret, content_type, locked, label=""):
        super().__init__(state.bus, path)
        self.state, self.path = state, path
        self.attributes = dict(attributes)
        self.secret, self.content_type = bytes(secret), str(content_type)
        self.locked, self.label = locked, label

    def props(self):
        return {
            "Locked": dbus.Boolean(self.locked),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    def encoded(self, session):
        return (dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.secret),
                dbus.String(self.content_type))

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        if self.locked:
            raise IsLocked("locked")
        return self.encoded(session)

    @dbus.service.method(ITEM_IFACE, in_signature="(oayays)")
    def SetSecret(self, secret):
        self.secret, self.content_type = bytes(secret[2]), str(secret[3])

    @dbus.service.method(ITEM_IFACE, out_signature="o")
    def Delete(self):
        self.state.remove(self)
        return dbus.ObjectPath("/")


class Prompt(dbus.service.Object):
    def __init__(self, state, path, paths):
        super().__init__(state.bus, path)
        self.state, self.paths = state, paths

    @dbus.service.method(PROMPT_IFACE, in_signature="s")
    def Prompt(self, window_id):
        self.state.shown += 1
        if self.state.prompt_mode == "hold":
            self.state.held.append(self)
            self.state.answer_waiters()
        else:
            GLib.idle_add(self.complete, self.state.prompt_mode == "dismiss")

    @dbus.service.method(PROMPT_IFACE)
    def Dismiss(self):
        GLib.idle_add(self.complete, True)

    def complete(self, dismissed):
        unlocked = []
        if not dismissed:
            for target in self.state.lockables():
                if target.path in self.paths:
                    target.locked = False
                    unlocked.append(dbus.ObjectPath(target.path))
        self.Completed(dismissed, dbus.Array(unlocked, signature="o", variant_level=1))
        self.remove_from_connection()
        return False

    @dbus.service.signal(PROMPT_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Collection(Properties):
    iface = COLLECTION_IFACE

    def __init__(self, state):
        super().__init__(state.bus, COLLECTION)
        self.state, self.path, self.locked = state, COLLECTION, False

    def props(self):
        return {
            "Items": dbus.Array([dbus.ObjectPath(i.path) for i in self.state.items], signature="o"),
            "Label": dbus.String("test"),
            "Locked": dbus.Boolean(self.locked),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        if self.locked:
            raise IsLocked("locked")
        attributes = dict(properties.get(ITEM_IFACE + ".Attributes", {}))
        label = str(properties.get(ITEM_IFACE + ".Label", ""))
        if replace:
            for item in self.state.items:
                if item.attributes == attributes:
                    item.secret, item.content_type = bytes(secret[2]), str(secret[3])
                    return (dbus.ObjectPath(item.path), dbus.ObjectPath("/"))
        item = self.state.add(attributes, secret[2], secret[3], False, label)
        return (dbus.ObjectPath(item.path), dbus.ObjectPath("/"))

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return [dbus.ObjectPath(i.path) for i in self.state.matching(attributes)]


class Service(Properties):
    iface = SERVICE_IFACE

    def __init__(self, state):
        super().__init__(state.bus, ROOT)
        self.state = state

    def props(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o")}

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, data):
        if algorithm != "plain":
            raise NotSupported("only plain")
        self.state.sessions += 1
        path = ROOT + "/session/%d" % self.state.sessions
        return (dbus.String("", variant_level=1), dbus.ObjectPath(path))

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = self.state.matching(attributes)
        unlocked = [dbus.ObjectPath(i.path) for i in found if not i.locked]
        locked = [dbus.ObjectPath(i.path) for i in found if i.locked]
        return (dbus.Array(unlocked, signature="o"), dbus.Array(locked, signature="o"))

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, paths):
        # What is unlocked already is answered at once; the rest waits for a prompt.
        known = [t for t in self.state.lockables() if t.path in paths]
        unlocked = dbus.Array([dbus.ObjectPath(t.path) for t in known if not t.locked],
                              signature="o")
        locked = [t.path for t in known if t.locked]
        if not locked or self.state.prompt_mode == "none":
            return (unlocked, dbus.ObjectPath("/"))
        self.state.prompts += 1
        prompt = Prompt(self.state, ROOT + "/prompt/%d" % self.state.prompts, locked)
        return (unlocked, dbus.ObjectPath(prompt.__dbus_object_path__))

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Lock(self, paths):
        for target in self.state.lockables():
            if target.path in paths:
                target.locked = True
        return (dbus.Array(paths, signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, paths, session):
        out = {}
        for item in self.state.items:
            if item.path in paths and not item.locked:
                out[dbus.ObjectPath(item.path)] = item.encoded(session)
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION if name == "default" and self.state.default else "/")


class Control(dbus.service.Object):
    """What the tests set up: items, the prompt's behaviour, and the release of held prompts."""

    def __init__(self, state):
        super().__init__(state.bus, "/test")
        self.state = state

    @dbus.service.method("test.Control")
    def Reset(self):
        for item in list(self.state.items):
            self.state.remove(item)
        self.state.prompt_mode, self.state.default = "complete", True
        self.state.collection.locked, self.state.shown = False, 0

    @dbus.service.method("test.Control", in_signature="a{ss}aysb", out_signature="o")
    def AddItem(self, attributes, secret, content_type, locked):
        # gdbus writes a bytestring with its terminating nul
        secret = bytes(secret).rstrip(b"\0")
        return dbus.ObjectPath(self.state.add(attributes, secret, content_type, locked).path)

    @dbus.service.method("test.Control", in_signature="s")
    def SetPromptMode(self, mode):
        self.state.prompt_mode = str(mode)

    @dbus.service.method("test.Control", in_signature="b")
    def SetDefault(self, present):
        self.state.default = bool(present)

    @dbus.service.method("test.Control")
    def LockAll(self):
        for item in self.state.items:
            item.locked = True

    @dbus.service.method("test.Control")
    def LockCollection(self):
        self.state.collection.locked = True

    # The prompts shown since the last Reset.
    @dbus.service.method("test.Control", out_signature="u")
    def Shown(self):
        return dbus.UInt32(self.state.shown)

    # Hands the bus name to a fresh provider ("replace") or gives it up for one that takes it
    # once nobody holds it ("vanish"); either way this one leaves the bus, its prompts unanswered.
    @dbus.service.method("test.Control", in_signature="s")
    def Leave(self, how):
        if how not in ("replace", "vanish"):
            raise NotSupported(how)
        subprocess.Popen([sys.executable, __file__, "--" + how])
        if how == "vanish":
            GLib.idle_add(self.state.loop.quit)

    @dbus.service.method("test.Control", out_signature="ay")
    def Secret(self):
        return dbus.ByteArray(self.state.items[0].secret if self.state.items else b"")

    # Answers once a prompt is held: the test knows that a command waits on it.
    @dbus.service.method("test.Control", async_callbacks=("reply", "error"))
    def WaitForPrompt(self, reply, error):
        self.state.waiters.append(reply)
        self.state.answer_waiters()

    @dbus.service.method("test.Control", in_signature="b")
    def Release(self, dismissed):
        held, self.state.held = self.state.held, []
        for prompt in held:
            GLib.idle_add(prompt.complete, bool(dismissed))


class State:
    def __init__(self, bus, loop):
        self.bus, self.loop = bus, loop
        self.items, self.next_item, self.sessions, self.prompts, self.shown = [], 0, 0, 0, 0
        self.prompt_mode, self.default = "complete", True
        self.held, self.waiters = [], []
        self.collection = None

    def add(self, attributes, secret, content_type, locked, label=""):
        self.next_item += 1
        item = Item(self, COLLECTION + "/%d" % self.next_item, attributes, secret, content_type,
                    bool(locked), label)
        self.items.append(item)
        return item

    def remove(self, item):
        self.items.remove(item)
        item.remove_from_connection()

    def lockables(self):
        return self.items + [self.collection]

    def matching(self, attributes):
        return [i for i in self.items if all(i.attributes.get(k) == v for k, v in attributes.items())]

    def answer_waiters(self):
        if self.held:
            waiters, self.waiters = self.waiters, []
            for reply in waiters:
                reply()


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    state = State(bus, loop)
    state.collection = Collection(state)
    objects = [Service(state), state.collection, Control(state)]
    if "--vanish" in sys.argv:
        # Bounded: the one leaving gives the name up within moments.
        for _ in range(3000):
            if not bus.name_has_owner(BUS_NAME):
                break
            time.sleep(0.01)
    # Whoever takes the name over ends this one.
    bus.add_signal_receiver(lambda lost: loop.quit(), "NameLost", "org.freedesktop.DBus")
    name = dbus.service.BusName(BUS_NAME, bus, allow_replacement=True,
                                replace_existing="--replace" in sys.argv, do_not_queue=True)
    bus.call_on_disconnection(lambda _: loop.quit())
    loop.run()
    del objects, name


if __name__ == "__main__":
    main()
