#!/usr/bin/python3
# Prints the accessible tree of one running program as a screen reader sees
# it on the accessibility bus: one line per object,
# "depth|role|name|description|value|min|max|x,y,w,h|states|text" (value fields
# empty when the object has no value; the extents are on the screen; the states
# as AT-SPI names them, joined by commas: "checked,focused,selected"...; the
# text that a text object holds, as a screen reader reads it beside the name).
import sys

import pyatspi


def describe(acc, depth):
    role = acc.getRoleName()
    name = acc.name or ""
    desc = acc.description or ""
    value = low = high = ""
    try:
        v = acc.queryValue()
        value, low, high = ("%g" % v.currentValue, "%g" % v.minimumValue, "%g" % v.maximumValue)
    except NotImplementedError:
        pass
    extents = ""
    try:
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        extents = "%d,%d,%d,%d" % (e.x, e.y, e.width, e.height)
    except NotImplementedError:
        pass
    states = ",".join(sorted(s.value_nick for s in acc.getState().getStates()))
    text = ""
    try:
        t = acc.queryText()
        text = t.getText(0, t.characterCount)
    except NotImplementedError:
        pass
    fields = [str(depth), role, name, desc, value, low, high, extents, states, text]
    return "|".join(f.replace("|", "/").replace("\n", " ") for f in fields)


def walk(acc, depth):
    print(describe(acc, depth))
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1)


def main():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == sys.argv[1]:
            walk(app, 0)
            return 0
    return 2


sys.exit(main())
