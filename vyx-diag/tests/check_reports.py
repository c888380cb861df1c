"""Checks vyx-diag's machine-readable output with the parsers its readers use.

  check_reports.py json SCHEMA FILE     validate a JSON report against the schema (a report of
                                        several devices: a line per device after the first; a
                                        line per check after the boot check)
  check_reports.py prometheus FILE      parse Prometheus text as a scraper would
  check_reports.py unit FILE...         parse systemd unit files
  check_reports.py npd FILE             parse a node-problem-detector plugin config
  check_reports.py svg FILE PNG X,Y...  check the SVG is well-formed XML, render it with
                                        rsvg-convert and print the colour at each point

Prints one line per finding on standard output; exits 1 when a check fails.
"""
import json
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zlib


def check_json(schema_path, path):
    import jsonschema

    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    with open(path) as f:
        report = json.load(f)
    jsonschema.validate(report, schema)
    if "devices" not in report:
        print_device("valid", report)
        return
    summary = report["summary"]
    print("valid result={} devices={} ok={} failed={} error={}".format(
        report["result"], summary["devices"], summary["ok"], summary["failed"], summary["error"]))
    for device in report["devices"]:
        print_device(device["device"]["path"], device)


def print_device(first, report):
    summary = report["summary"]
    print("{} result={} examined={} ok={} exception={} running={} unreadable={}".format(
        first, report["result"], summary["examined"], summary["ok"], summary["exception"], summary["running"],
        summary["unreadable"]))
    for check in report.get("checks", [])[1:]:
        if check["name"] == "soak":
            print("{} soak cycles={}/{} duration={} {}".format(first, check["cycles"], check["cycles_requested"],
                                                               check["duration_seconds"], " ".join(
                "{}:{}:{}:{}-{}".format(t["logical"], t["class"], t["failed"], t["first"], t["last"])
                for t in check["tiles"])))
            continue
        if check["name"] == "link":
            print("{} link result={} {}".format(first, check["result"], " ".join(
                "{}:{:g}{}".format(f["figure"], f[f["compared"]], ":beyond" if f["beyond"] else "")
                for f in check["figures"])))
            continue
        summary = check["summary"]
        print("{} {} result={} checked={} clean={} faulty={} not_run={} tested_bytes={}".format(
            first, check["name"], check["result"], summary["checked"], summary["clean"], summary["faulty"],
            summary["not_run"], check["tested_bytes"]))


def check_prometheus(path):
    from prometheus_client.parser import text_string_to_metric_families

    with open(path) as f:
        text = f.read()
    for family in text_string_to_metric_families(text):
        if not family.documentation:
            raise SystemExit("metric {} has no HELP".format(family.name))
        for sample in family.samples:
            labels = ",".join("{}={}".format(k, v) for k, v in sorted(sample.labels.items()))
            print("{} {}{{{}}} {:g}".format(family.type, sample.name, labels, sample.value))


def check_units(paths):
    # systemd reads a key as often as it is given (SystemCallFilter=,
    # DeviceAllow=, ...): every assignment is printed, in order. A line
    # outside a section or without "=" is an error.
    for path in paths:
        section = None
        with open(path) as f:
            for number, line in enumerate(f, 1):
                line = line.strip()
                if not line or line.startswith(("#", ";")):
                    continue
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1]
                    continue
                key, equals, value = line.partition("=")
                if section is None or not equals or not key.strip():
                    raise SystemExit("{}:{}: not a unit file line: {}".format(path, number, line))
                print("{} [{}] {}={}".format(path.rsplit("/", 1)[-1], section, key.strip(), value.strip()))


def check_npd(path):
    with open(path) as f:
        config = json.load(f)
    assert config["plugin"] == "custom", config["plugin"]
    for key in ("pluginConfig", "source", "conditions", "rules"):
        assert key in config, key
    for rule in config["rules"]:
        print("rule {} {} {}".format(rule["type"], rule.get("condition", "-"), rule["path"]))


def read_png(path):
    """Decodes an 8-bit RGB or RGBA, non-interlaced PNG into (width, channels, rows)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, idat, header = 8, b"", None
    while position < len(data):
        (length,) = struct.unpack(">I", data[position:position + 4])
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
        rows.append(line)
        previous = line
    return width, channels, rows


def check_svg(path, png, points):
    ElementTree.parse(path)
    subprocess.run(["rsvg-convert", "--format=png", "--output", png, path], check=True)
    width, channels, rows = read_png(png)
    for point in points:
        x, y = (int(float(v)) for v in point.split(","))
        pixel = rows[y][x * channels:x * channels + 3]
        print("{} #{:02x}{:02x}{:02x}".format(point, *pixel))


def main(argv):
    if argv[1] == "json":
        check_json(argv[2], argv[3])
    elif argv[1] == "prometheus":
        check_prometheus(argv[2])
    elif argv[1] == "unit":
        check_units(argv[2:])
    elif argv[1] == "npd":
        check_npd(argv[2])
    elif argv[1] == "svg":
        check_svg(argv[2], argv[3], argv[4:])
    else:
        raise SystemExit("unknown check " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
