#!/usr/bin/python3
# Independent encodings of the L2 records, made with Debian's python3-protobuf
# (run: /usr/bin/python3 l2_vectors.py; it rewrites l2_records.inc, the
# transactions, blocks and the like, and l2_state_records.inc, the snapshots
# and the contract state, beside it; each group has a random source of its
# own, so adding a group leaves the others' rows as they were). The schemas
# are compiled from copies whose text fields are byte fields, so the library
# checks no UTF-8 either. Random records of every
# type, as JSON (declared names, byte strings in Base64, texts as text) with
# their encoding in hex; rows whose texts hold bytes that are no UTF-8 carry
# no JSON and are checked by bytes alone.
import base64, glob, importlib, json, os, random, re, subprocess, sys, tempfile

from google.protobuf import descriptor_pb2
from google.protobuf.descriptor import FieldDescriptor as F

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = sorted((os.path.basename(p) for p in glob.glob(os.path.join(HERE, "L2*.proto"))), key=str.encode)


def is_state_file(name):
    return name.startswith("L2snapshot") or name == "L2state_object.proto"


# (output, seed, the files whose records it holds, rows per record, most
# entries per table)
GROUPS = [
    ("l2_records.inc", 20261284, lambda name: not is_state_file(name), 4, 3),
    ("l2_state_records.inc", 20261288, is_state_file, 8, 20),
]
max_entries = 3
rng = random.Random()


def texts_of_originals():
    """(record, field) pairs that the real schemas declare as string."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.check_call(["protoc", "-I", HERE, "-o", out, *FILES])
        fds = descriptor_pb2.FileDescriptorSet.FromString(open(out, "rb").read())
    return {(m.name, f.name) for fd in fds.file for m in fd.message_type for f in m.field
            if f.type == descriptor_pb2.FieldDescriptorProto.TYPE_STRING}


def compile_copies():
    tmp = tempfile.mkdtemp()
    for name in FILES:
        text = open(os.path.join(HERE, name)).read()
        open(os.path.join(tmp, name), "w").write(re.sub(r"\bstring\b(?= \w+ = )", "bytes", text))
    subprocess.check_call(["protoc", "-I", tmp, "--python_out", tmp, *FILES], cwd=tmp)
    sys.path.insert(0, tmp)
    return [importlib.import_module(n[:-len(".proto")] + "_pb2") for n in FILES]


TEXTS = texts_of_originals()
U64 = [1, 127, 128, 300, 2**32 + 5, 2**63, 2**64 - 1]


def value(f, text, raw):
    if f.type == F.TYPE_UINT64:
        return rng.choice(U64 + [rng.getrandbits(64) or 1])
    if f.type == F.TYPE_UINT32:
        return rng.choice([1, 100, 70000, 2**32 - 1, rng.getrandbits(32) or 1])
    if f.type == F.TYPE_INT32:
        return rng.choice([1, -1, 46, -2**31, 2**31 - 1, rng.randrange(-2**31, 2**31) or 2])
    if f.type == F.TYPE_INT64:
        return rng.choice([1, -1, 300, 1700000000, -2**63, 2**63 - 1, rng.randrange(-2**63, 2**63) or 3])
    if f.type == F.TYPE_ENUM:
        # Values without a name are carried like the named one.
        return rng.choice([1, 7, -1, 2**31 - 1])
    if f.type == F.TYPE_BOOL:
        return True
    if f.type == F.TYPE_DOUBLE:
        # Negative zero is written by neither side's rule alike; NaN has no JSON here.
        return rng.choice([1.5, -2.25, 1e300, 5e-324, rng.uniform(-1e9, 1e9)])
    n = rng.randrange(0, 6)
    if text and not raw:
        return "".join(rng.choice("abcXYZ019 _") for _ in range(n)).encode()
    if text:
        return bytes([0xff, 0xc0]) + bytes(rng.getrandbits(8) for _ in range(n))
    return bytes(rng.getrandbits(8) for _ in range(n))


def fill_map(msg, f, depth, raw):
    """Entries of a table: keys are ASCII (the library takes text keys only),
    numbers and flags zero too; byte values are never empty here, since the
    library writes an empty one (12 00) where the record leaves it out."""
    kf, vf = f.message_type.fields_by_name["key"], f.message_type.fields_by_name["value"]
    table, d = getattr(msg, f.name), {}
    for _ in range(rng.randrange(0, max_entries + 1)):
        if kf.type == F.TYPE_INT64:
            k = rng.choice([0, 5, -1, 2**63 - 1, -2**63])
            jk = str(k)
        else:
            k = "".join(rng.choice("abcXYZ019 _") for _ in range(rng.randrange(0, 5)))
            jk = k
        if jk in d:
            continue  # a record value met again would be merged into
        if vf.type == F.TYPE_MESSAGE:
            d[jk] = fill(table[k], depth + 1, raw)
        elif vf.type == F.TYPE_UINT64:
            table[k] = d[jk] = rng.choice([0, 1, 300, 2**64 - 1])
        elif vf.type == F.TYPE_BOOL:
            table[k] = d[jk] = rng.choice([False, True])
        else:
            v = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 6)))
            table[k] = v
            d[jk] = base64.b64encode(v).decode()
    return d


def fill(msg, depth, raw):
    d = {}
    name = msg.DESCRIPTOR.name
    for f in msg.DESCRIPTOR.fields:
        if rng.random() < 0.25:
            continue
        rep = f.label == F.LABEL_REPEATED
        text = (name, f.name) in TEXTS
        if f.type == F.TYPE_MESSAGE and f.message_type.GetOptions().map_entry:
            if depth < 2:
                d[f.name] = fill_map(msg, f, depth, raw)
        elif f.type == F.TYPE_MESSAGE:
            if depth >= 2:
                continue
            if rep:
                d[f.name] = [fill(getattr(msg, f.name).add(), depth + 1, raw) for _ in range(rng.randrange(0, 4))]
            else:
                getattr(msg, f.name).SetInParent()
                d[f.name] = fill(getattr(msg, f.name), depth + 1, raw)
        elif rep and f.type == F.TYPE_UINT64:
            # The packed list: zeros are elements too.
            vals = [rng.choice([0, value(f, text, raw)]) for _ in range(rng.randrange(0, 5))]
            getattr(msg, f.name).extend(vals)
            d[f.name] = vals
        elif rep:
            vals = [value(f, text, raw) for _ in range(rng.randrange(0, 4))]
            getattr(msg, f.name).extend(vals)
            d[f.name] = [v.decode("latin-1") if text else base64.b64encode(v).decode() for v in vals]
        else:
            v = value(f, text, raw)
            setattr(msg, f.name, v)
            if f.type == F.TYPE_BYTES:
                if v:
                    d[f.name] = v.decode("latin-1") if text else base64.b64encode(v).decode()
            else:
                d[f.name] = v
    return d


def group_rows(mods, per_record):
    rows, raw_rows = [], []
    for mod in mods:
        for name in mod.DESCRIPTOR.message_types_by_name:
            cls = getattr(mod, name)
            for _ in range(per_record):
                m = cls()
                d = fill(m, 0, False)
                # Deterministic: table entries in ascending key order, as ours.
                rows.append('{"%s", R"(%s)", "%s"},' % (name, json.dumps(d, separators=(",", ":")),
                                                        m.SerializeToString(deterministic=True).hex()))
            if any((name, f.name) in TEXTS for f in cls.DESCRIPTOR.fields) or "TxBase" in cls.DESCRIPTOR.fields_by_name or "Vin" in cls.DESCRIPTOR.fields_by_name:
                m = cls()
                fill(m, 0, True)
                raw_rows.append('{"%s", "%s"},' % (name, m.SerializeToString(deterministic=True).hex()))
    return rows, raw_rows


def main():
    mods = dict(zip(FILES, compile_copies()))
    global max_entries
    for output, seed, member, per_record, max_entries in GROUPS:
        rng.seed(seed)
        rows, raw_rows = group_rows([mods[f] for f in FILES if member(f)], per_record)
        with open(os.path.join(HERE, output), "w") as out:
            out.write("// Generated by l2_vectors.py (python3-protobuf); do not edit.\n")
            out.write("#ifdef L2_RAW_ROWS\n" + "\n".join(raw_rows) + "\n#else\n" + "\n".join(rows) + "\n#endif\n")


if __name__ == "__main__":
    main()
