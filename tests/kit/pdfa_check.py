"""Reads a PDF through qpdf's JSON (streams decoded) and an XML parser of its
own, independent of the program's writer, and prints one JSON record:

- "identification": pdfaid:part and pdfaid:conformance of the catalog's XMP
  packet (empty texts when absent);
- "disagreements": in a document with a packet, every entry of the document
  information that XMP mirrors and its property not saying the same (either
  present without the other, or different values; dates compared by their
  parts, a date that cannot exist agreeing with nothing); and every empty
  text entry of the information;
- "interpolated": every image that asks the viewer to smooth it, an image
  XObject with /Interpolate true or an inline image with /I or /Interpolate
  true in any stream;
- "buttons": every button widget (/FT /Btn, on the widget or a parent
  field) whose normal appearance is not a dictionary of appearance states;
- "signatures": every signature value (a dictionary with /ByteRange) whose
  byte range does not cover the whole file: from its first byte to its
  last, leaving out only the signature's hexadecimal string.

Usage: pdfa_check.py FILE
"""
import base64
import datetime
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

RDF = "{http://www.w3.org/1999/02/22-rdf-syntax-ns#}"
DC = "{http://purl.org/dc/elements/1.1/}"
PDF = "{http://ns.adobe.com/pdf/1.3/}"
XMP = "{http://ns.adobe.com/xap/1.0/}"
PDFAID = "{http://www.aiim.org/pdfa/ns/id/}"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

# Information key -> (XMP property, kind)
MIRRORED = {
    "/Title": (DC + "title", "alt"),
    "/Author": (DC + "creator", "seq"),
    "/Subject": (DC + "description", "alt"),
    "/Keywords": (PDF + "Keywords", "text"),
    "/Creator": (XMP + "CreatorTool", "text"),
    "/Producer": (PDF + "Producer", "text"),
    "/CreationDate": (XMP + "CreateDate", "date"),
    "/ModDate": (XMP + "ModifyDate", "date"),
    "/Trapped": (PDF + "Trapped", "name"),
}


def load(path):
    out = subprocess.run(
        ["qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=inline",
         "--decode-level=generalized", path],
        capture_output=True, check=False)
    return json.loads(out.stdout)["qpdf"][1]


def deref(objects, value):
    if isinstance(value, str) and value.endswith(" R"):
        obj = objects.get("obj:" + value, {})
        return obj.get("value", obj.get("stream"))
    return value


def text_of(value):
    if isinstance(value, str) and value.startswith("u:"):
        return value[2:]
    if isinstance(value, str) and value.startswith("b:"):
        return bytes.fromhex(value[2:]).decode("latin-1")
    return None


def properties(packet):
    """The properties of every rdf:Description, element and attribute form."""
    found = {}
    root = ET.fromstring(packet)
    for desc in root.iter(RDF + "Description"):
        for name, value in desc.attrib.items():
            if name != RDF + "about":
                found[name] = ("text", value)
        for child in desc:
            alt = child.find(RDF + "Alt")
            seq = child.find(RDF + "Seq")
            if alt is not None:
                items = alt.findall(RDF + "li")
                default = [li for li in items
                           if li.get(XML_LANG) == "x-default"] or items
                found[child.tag] = ("alt", (default[0].text or "")
                                    if default else None)
            elif seq is not None:
                found[child.tag] = ("seq", [li.text or ""
                                            for li in seq.findall(RDF + "li")])
            else:
                found[child.tag] = ("text", child.text or "")
    return found


def date_parts(text, pdf):
    """Year to second and zone of a PDF or XMP date; None when unreadable."""
    if pdf:
        m = re.fullmatch(r"D:(\d{4})(\d\d)?(\d\d)?(\d\d)?(\d\d)?(\d\d)?"
                         r"(?:(Z)|([+-])(\d\d)'?(?:(\d\d)'?)?)?", text)
        if not m:
            return None
        g = m.groups()
        zone = "Z" if g[6] else (g[7] + g[8] + ":" + (g[9] or "00")
                                 if g[7] else None)
    else:
        m = re.fullmatch(r"(\d{4})(?:-(\d\d)(?:-(\d\d)(?:T(\d\d):(\d\d)"
                         r"(?::(\d\d)(?:\.\d+)?)?(Z|[+-]\d\d:\d\d)?)?)?)?",
                         text)
        if not m:
            return None
        g = m.groups()
        zone = g[6]
    defaults = ["", "01", "01", "00", "00", "00"]
    parts = [g[i] or defaults[i] for i in range(6)]
    # A date that cannot exist is no date (datetime knows the calendar).
    try:
        datetime.datetime(*(int(p) for p in parts))
    except ValueError:
        return None
    if zone not in (None, "Z") and (int(zone[1:3]) > 23 or
                                    int(zone[4:6]) > 59):
        return None
    if zone in ("+00:00", "-00:00"):
        zone = "Z"
    return parts, zone


def agree(kind, info_value, prop):
    if prop is None:
        return False
    form, value = prop
    if kind == "seq":
        return form == "seq" and value == [info_value]
    if kind == "date":
        a = date_parts(info_value, True)
        return a is not None and a == date_parts(value, False)
    return value == info_value


def buttons(objects):
    out = []
    for name, obj in objects.items():
        value = obj.get("value") if isinstance(obj, dict) else None
        if not isinstance(value, dict) or value.get("/Subtype") != "/Widget":
            continue
        field, kind, hops = value, None, 0
        while isinstance(field, dict) and kind is None and hops < 64:
            kind = field.get("/FT")
            field = deref(objects, field.get("/Parent"))
            hops += 1
        if kind != "/Btn":
            continue
        ap = deref(objects, value.get("/AP"))
        n = deref(objects, ap.get("/N")) if isinstance(ap, dict) else None
        # A stream resolves to its {"dict", "data"} record, a dictionary of
        # states to its entries.
        if not isinstance(n, dict) or "dict" in n or not n:
            out.append(name)
    return out


def signatures(objects, data):
    out = []

    def visit(name, value, depth):
        if depth > 32:
            return
        if isinstance(value, list):
            for item in value:
                visit(name, item, depth + 1)
            return
        if not isinstance(value, dict):
            return
        if "/ByteRange" in value:
            r = deref(objects, value["/ByteRange"])
            if not (isinstance(r, list) and len(r) == 4 and
                    all(isinstance(x, int) for x in r) and r[0] == 0 and
                    0 < r[1] < r[2] and r[2] + r[3] == len(data) and
                    data[r[1]:r[1] + 1] == b"<" and
                    data[r[2] - 1:r[2]] == b">"):
                out.append(name + " " + json.dumps(r))
        for item in value.values():
            visit(name, item, depth + 1)

    for name, obj in objects.items():
        if isinstance(obj, dict) and "value" in obj:
            visit(name, obj["value"], 0)
    return out


def main():
    objects = load(sys.argv[1])
    trailer = objects["trailer"]["value"]
    info = deref(objects, trailer.get("/Info")) or {}
    root = deref(objects, trailer.get("/Root")) or {}
    metadata = deref(objects, root.get("/Metadata"))
    props = {}
    if isinstance(metadata, dict) and "data" in metadata:
        props = properties(base64.b64decode(metadata["data"]))
    result = {
        "identification": [props.get(PDFAID + "part", ("", ""))[1],
                           props.get(PDFAID + "conformance", ("", ""))[1]],
        "disagreements": [],
        "interpolated": [],
    }
    has_packet = isinstance(metadata, dict)
    for key, (prop, kind) in MIRRORED.items():
        raw = info.get(key)
        if raw is not None and not has_packet:
            # Without a packet there is nothing to disagree with.
            if text_of(raw) == "":
                result["disagreements"].append(key + " ist leer")
            continue
        if raw is None:
            if prop in props:
                result["disagreements"].append(
                    prop + " ohne " + key + ": " + repr(props[prop][1]))
            continue
        value = raw[1:] if kind == "name" and isinstance(raw, str) \
            else text_of(raw)
        if value == "":
            result["disagreements"].append(key + " ist leer")
        if value is None or not agree(kind, value, props.get(prop)):
            result["disagreements"].append(
                key + " " + repr(raw) + " gegen " + repr(props.get(prop)))

    inline = re.compile(rb"(?<![A-Za-z])BI(?![A-Za-z])(.*?)(?<![A-Za-z])ID"
                        rb"(?![A-Za-z])", re.S)
    smoothing = re.compile(rb"/(I|Interpolate)\s*true")
    for name, obj in objects.items():
        stream = obj.get("stream") if isinstance(obj, dict) else None
        if not stream:
            continue
        d = stream.get("dict", {})
        if d.get("/Subtype") == "/Image":
            if d.get("/Interpolate") is True:
                result["interpolated"].append(name + " (Bild)")
            continue
        data = base64.b64decode(stream.get("data", ""))
        for m in inline.finditer(data):
            if smoothing.search(m.group(1)):
                result["interpolated"].append(name + " (eingebettetes Bild)")
    result["buttons"] = buttons(objects)
    with open(sys.argv[1], "rb") as f:
        result["signatures"] = signatures(objects, f.read())
    print(json.dumps(result))


if __name__ == "__main__":
    main()
