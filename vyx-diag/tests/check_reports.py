"""Checks vyx-diag's machine-readable output with the parsers its readers use.

  check_reports.py json SCHEMA FILE     validate a JSON report against the schema (a report of
                                        several devices: a line per device after the first)
  check_reports.py prometheus FILE      parse Prometheus text as a scraper would
  check_reports.py unit FILE...         parse systemd unit files
  check_reports.py npd FILE             parse a node-problem-detector plugin config

Prints one line per finding on standard output; exits 1 when a check fails.
"""
import configparser
import json
import sys


def check_json(schema_path, path):
    import jsonschema

    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    with open(path) as f:
        report = json.load(f)
    jsonschema.validate(report, schema)
    if report["schema_version"] == 1:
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
    for path in paths:
        parser = configparser.ConfigParser(strict=True, interpolation=None)
        parser.optionxform = str
        with open(path) as f:
            parser.read_file(f)
        for section in parser.sections():
            for key, value in parser.items(section):
                print("{} [{}] {}={}".format(path.rsplit("/", 1)[-1], section, key, value))


def check_npd(path):
    with open(path) as f:
        config = json.load(f)
    assert config["plugin"] == "custom", config["plugin"]
    for key in ("pluginConfig", "source", "conditions", "rules"):
        assert key in config, key
    for rule in config["rules"]:
        print("rule {} {} {}".format(rule["type"], rule.get("condition", "-"), rule["path"]))


def main(argv):
    if argv[1] == "json":
        check_json(argv[2], argv[3])
    elif argv[1] == "prometheus":
        check_prometheus(argv[2])
    elif argv[1] == "unit":
        check_units(argv[2:])
    elif argv[1] == "npd":
        check_npd(argv[2])
    else:
        raise SystemExit("unknown check " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
