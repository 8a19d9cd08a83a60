#!/usr/bin/python3
"""Compares what the reports show (read-reports.mjs) with what the origin received, decoded here
by Python's own readers (protobuf runtime, urllib.parse, base64, json with exact integers).
Usage: check.py ORIGIN_JSONL SHOWN_JSON PROTO_DIR"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse

origin_file, shown_file, proto_dir = sys.argv[1:4]
out = tempfile.mkdtemp(prefix="corpus_pb_")
subprocess.run(["/usr/bin/protoc", "-I", proto_dir, "--python_out", out,
                os.path.join(proto_dir, "measurement_batch.proto")], check=True)
sys.path.insert(0, out)
import measurement_batch_pb2 as pb  # noqa: E402

received = [json.loads(line) for line in open(origin_file)]
shown = json.load(open(shown_file))
faults = []


def fault(where, what):
    faults.append(f"{where}: {what}")


def expect(where, got, want):
    if got != want:
        fault(where, f"shows {got!r}, sent {want!r}")


def js_text(v):
    """A value as the interface writes it (JavaScript's String())."""
    if isinstance(v, float):
        return str(int(v)) if v.is_integer() and abs(v) < 1e21 else repr(v)
    return str(v)


def signed(u):
    return u - (1 << 64) if u >= 1 << 63 else u


def host_of(r):
    return r["host"].split(":")[0].lower()


def body(r):
    return base64.b64decode(r["body"])


# --- Firebase -------------------------------------------------------------------------------
def param_value(p):
    if p.HasField("string_value"):
        return p.string_value
    if p.HasField("int_value"):
        return signed(p.int_value)
    if p.HasField("float_value"):
        return p.float_value
    if p.HasField("double_value"):
        return p.double_value
    return None


firebase = [r for r in received if r["target"] == "/a"]
bundles = []
for r in firebase:
    batch = pb.Batch()
    batch.ParseFromString(body(r))
    bundles.extend(batch.bundles)
expect("firebase: entries", len(shown["firebase"]), len(bundles))
for sent, got in zip(bundles, shown["firebase"]):
    where = f"firebase {sent.app_id}"
    expect(f"{where}: account", got["account"], sent.app_id)
    expect(f"{where}: events", [json.loads(e["copy"])["event"]["name"] for e in got["events"]], [e.name for e in sent.events])
    for ev, shown_ev in zip(sent.events, got["events"]):
        w = f"{where} {ev.name}"
        copy = json.loads(shown_ev["copy"])["event"]
        params = {p.name: param_value(p) for p in ev.parameters}
        expect(f"{w}: copied parameters", copy["event_parameters"], params)
        props = {p.name: (p.string_value if p.HasField("string_value") else signed(p.int_value)) for p in sent.user_properties}
        expect(f"{w}: copied user properties", copy["user_properties"], props)
        expect(f"{w}: copied start time", copy["shared_payload"]["start_timestamp_millis"], sent.start_timestamp_millis)
        expect(f"{w}: copied time zone", copy["shared_payload"]["time_zone_offset_minutes"], sent.time_zone_offset_minutes)
        # every parameter but the items list is a row of a detail table, with its value as sent
        tables = shown_ev["tables"]
        cells = [v for s in ("own", "internal", "ecommerce") for _k, v in tables.get(s, [])]
        want = [js_text(v) for k, v in params.items() if k != "items"]
        expect(f"{w}: parameter cells", sorted(cells), sorted(want))
        expect(f"{w}: user property cells", sorted(v for _k, v in tables.get("user-properties", [])),
               sorted(js_text(v) for v in props.values()))
        items = [p for p in ev.parameters if p.name == "items"]
        want_items = [[[q.name, js_text(param_value(q))] for q in item.parameters] for p in items[:1] for item in p.items]
        expect(f"{w}: items", shown_ev["items"], want_items)


# --- Universal Analytics ----------------------------------------------------------------------
def form(text):
    out = {}
    for k, v in urllib.parse.parse_qsl(text, keep_blank_values=True):
        out[k] = v
    return out


def ua_text(p):
    if p.get("t") == "event":
        return f"event → ['{p.get('ec', '')}', '{p.get('ea', '')}', '{p.get('el', '')}', {p.get('ev', '')},{p.get('ni', 0)}]"
    if p.get("t") == "pageview":
        return f"pageview → {p.get('cd') or p.get('dp') or ''}"
    return p.get("t")


# (payload, hit of the batch host): the batch host's rows are labelled with the hit type alone
ua = [(form(line), host_of(r) == "ssl.google-analytics.com") for r in received if host_of(r).endswith("google-analytics.com")
      for line in body(r).decode().split("\n") if line.strip()]
expect("ua: rows", len(shown["ga3"]), len(ua))
for i, ((sent, batched), got) in enumerate(zip(ua, shown["ga3"])):
    expect(f"ua hit {i}: payload", dict(got["raw"]), sent)
    expect(f"ua hit {i}: row", got["text"], sent.get("t") if batched else ua_text(sent))

# --- Adobe ----------------------------------------------------------------------------------------
adobe = [form(urllib.parse.urlsplit(r["target"]).query) for r in received if "/b/ss/" in r["target"]]
expect("adobe: rows", len(shown["adobeanalytics"]), len(adobe))
for i, (sent, got) in enumerate(zip(adobe, shown["adobeanalytics"])):
    expect(f"adobe hit {i}: payload", dict(got["raw"]), sent)

# --- Snowplow -------------------------------------------------------------------------------------
ENCODED = {"cx", "ue_px", "co", "ue_pr"}
TYPES = {"pv": "Page View", "pp": "Page Ping", "ti": "Ecommerce Item", "tr": "Ecommerce Transaction",
         "se": "Custom Structured Event", "ue": "Structured Event"}
sp_events = []
for r in received:
    if host_of(r) not in ("com-acme.collector.snplow.net", "sp.shop.test"):
        continue
    if r["method"] == "POST":
        sp_events.extend(json.loads(body(r))["data"])
    else:
        sp_events.append(form(urllib.parse.urlsplit(r["target"]).query))


def b64url(text):
    return json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))


def sp_text(e):
    event = b64url(e["ue_px"]) if "ue_px" in e else json.loads(e["ue_pr"]) if "ue_pr" in e else None
    if event:
        return f"{event['schema'].split('/')[1]} → {event['data']['schema'].split('/')[1]}"
    text = TYPES.get(e["e"], e["e"])
    if e["e"] == "pv":
        text += " → " + urllib.parse.unquote(urllib.parse.urlsplit(e["url"]).path)
    return text


def short(aid):
    return f"{aid[:6]}...{aid[-8:]}" if len(aid) > 16 else aid


expect("snowplow: rows", len(shown["snowplow"]), len(sp_events))
for i, (sent, got) in enumerate(zip(sp_events, shown["snowplow"])):
    w = f"snowplow event {i} ({sent['e']} of {sent.get('aid')})"
    expect(f"{w}: row", got["text"], sp_text(sent))
    expect(f"{w}: account", got["account"], short(sent["aid"]))
    expect(f"{w}: fields", {key[1:]: value for _label, value, key in got["fields"]},
           {k: v for k, v in sent.items() if k not in ENCODED})
    context = b64url(sent["cx"]) if "cx" in sent else json.loads(sent["co"]) if "co" in sent else None
    expect(f"{w}: entities", len(got["entities"]), len(context["data"]) if context else 0)
    event = b64url(sent["ue_px"]) if "ue_px" in sent else json.loads(sent["ue_pr"]) if "ue_pr" in sent else None
    if event:
        expect(f"{w}: event data", dict(got["eventData"] or []), {k: str(v) for k, v in event["data"]["data"].items()})

for f in faults:
    print("corpus:", f)
print(f"corpus: {len(bundles)} Firebase bundles, {len(ua)} UA hits, {len(adobe)} Adobe hits, "
      f"{len(sp_events)} Snowplow events compared; {len(faults)} faults")
sys.exit(1 if faults else 0)
