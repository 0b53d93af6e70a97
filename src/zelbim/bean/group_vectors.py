#!/usr/bin/python3
"""Independent vectors for the group records' conversions, made with Debian's
python3-protobuf from the messaging schemas. Each vector is a record with
every field set and the encoding expected after the record went through two
conversions of the service, the lost fields cleared here from the column
tables of the conversions. Run: /usr/bin/python3 group_vectors.py > group_vectors.inc
"""
import importlib.util
import os

from google.protobuf.descriptor import FieldDescriptor as F

# The schema loader of the records' own vectors.
_spec = importlib.util.spec_from_file_location(
    "group_vectors_protos", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "protos", "group_vectors.py"))
_protos = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_protos)


def load():
    _, new = _protos.load()
    return lambda name: new("go_protos." + name)


def scalar(fd):
    n = fd.number
    if fd.type == F.TYPE_INT32:
        return -n
    if fd.type == F.TYPE_ENUM:
        return 2
    if fd.type == F.TYPE_INT64:
        return n * 1000003
    if fd.type == F.TYPE_BOOL:
        return True
    if fd.type == F.TYPE_STRING:
        return "s%d" % n
    if fd.type == F.TYPE_BYTES:
        return bytes([n]) * 3 + b"\xfe"
    raise ValueError(fd.type)


def fill(m, tag):
    """Every field set; lists get two filled elements; bytes differ by tag."""
    for fd in m.DESCRIPTOR.fields:
        if fd.label == F.LABEL_REPEATED:
            lst = getattr(m, fd.name)
            for i in range(2):
                if fd.type == F.TYPE_MESSAGE:
                    fill(lst.add(), tag + i + 1)
                else:
                    lst.append(scalar(fd))
        elif fd.type == F.TYPE_MESSAGE:
            fill(getattr(m, fd.name), tag)
        elif fd.type == F.TYPE_BYTES:
            setattr(m, fd.name, bytes([fd.number, tag]) * 2)
        else:
            setattr(m, fd.name, scalar(fd))
    return m


def keep_members(lst, fields):
    for mem in lst.list:
        for fd in mem.DESCRIPTOR.fields:
            if fd.number not in fields:
                mem.ClearField(fd.name)


def emit(name, full, expect):
    print('{"%s", "%s", "%s"},' % (name, full.SerializeToString().hex(), expect.SerializeToString().hex()))


def main():
    new = load()
    base = set(range(1, 10)) | {15}

    # ParseGroupInfo then Proto of the profile: only is_open_join and the
    # two talk lists are lost.
    info = fill(new("GroupInfo"), 1)
    want = new("GroupInfo")
    want.CopyFrom(info)
    for f in ("is_open_join", "talkConfigMember", "talkBannedMember"):
        want.ClearField(f)
    emit("profile P after G", info, want)

    # ParseGroupTransactions then Proto of the transaction.
    tx = fill(new("GroupTransactions"), 3)
    tx.group_info.group_id = b"profile's own id"
    want = new("GroupTransactions")
    want.CopyFrom(tx)
    want.ClearField("timestamp")
    g = want.group_info
    g.group_id = tx.group_id
    for f in ("is_open_join", "timestamp", "status", "talkConfigMember", "talkBannedMember"):
        g.ClearField(f)
    g.ClearField("groupConfig")
    g.groupConfig.SetInParent()
    keep_members(want.group_member_list, base | {10, 11})
    emit("transaction TP after TG", tx, want)

    # ParseGroupMemberList, the list put into a transaction, Proto of it.
    lst = fill(new("GroupMemberList"), 5)
    want = new("GroupTransactions")
    want.group_id = b"tx"
    want.group_info.group_id = b"tx"
    want.group_info.groupConfig.SetInParent()
    want.group_member_list.CopyFrom(lst)
    keep_members(want.group_member_list, base | {12, 13})
    emit("member list TP after L", lst, want)


main()
