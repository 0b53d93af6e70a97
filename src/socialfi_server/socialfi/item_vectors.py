#!/usr/bin/python3
# Independent vectors of the batch checks, printed as C++ constants for
# item_check_test.cpp: the schema compiled by protoc and encoded by
# python3-protobuf, Ed25519 by python3-cryptography, the sender's address
# as SHA-256 twice over the key in Base58 (Bitcoin alphabet).
#   python3 item_vectors.py ../protos/go_proto_server/socialfi_data.proto
import base64, hashlib, json, os, subprocess, sys, tempfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

schema = os.path.abspath(sys.argv[1])
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "set.pb")
    subprocess.check_call(["protoc", "-I", os.path.dirname(schema), "--descriptor_set_out=" + out,
                           os.path.basename(schema)])
    fds = descriptor_pb2.FileDescriptorSet.FromString(open(out, "rb").read())
pool = descriptor_pool.DescriptorPool()
pool.Add(fds.file[0])
factory = message_factory.MessageFactory(pool)
OriginalData = factory.GetPrototype(pool.FindMessageTypeByName("go_proto_server.OriginalData"))

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(data):
    n = int.from_bytes(data, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = ALPHABET[r] + s
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + s


def key(seed_byte):
    k = Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return k, pub


def cstr(b):
    return '"' + "".join("\\x%02x" % c for c in b) + '"'


signer, pub = key(7)
other, other_pub = key(9)
print("// Sender: key of seed 07 x 32.")
print("constexpr const char* kFrom = %s;" % json.dumps(b58(hashlib.sha256(hashlib.sha256(pub).digest()).digest())))
print("constexpr const char* kOtherFrom = %s;" % json.dumps(
    b58(hashlib.sha256(hashlib.sha256(other_pub).digest()).digest())))
print("constexpr const char* kPubHex = %s;" % json.dumps(pub.hex()))
print("constexpr const char* kOtherPubHex = %s;" % json.dumps(other_pub.hex()))

# A data item with every field but the two signature fields, and an unknown
# field 15 behind them; M as the library encodes the item without them.
item = OriginalData()
item.index = "data"
item.data64 = "aGVsbG8="
item.ver = 3
item.op = 2
item.time = 1700000000123
item.db_method = "HSET"
item.keys.key = "posts"
item.keys.key2 = "p1"
item.crud = "Update"
item.search_type = "tweet"
m = item.SerializeToString() + bytes.fromhex("7a0178")
sig = signer.sign(m)
item.sign_data = sig.hex()
item.edpuk = pub.hex()
full = item.SerializeToString() + bytes.fromhex("7a0178")
print("// The item as the client sends it (unknown field 15 last) and its M.")
print("constexpr const char* kItemHex = %s;" % json.dumps(full.hex()))
print("constexpr const char* kItemMHex = %s;" % json.dumps(m.hex()))
print("constexpr const char* kItemSigHex = %s;" % json.dumps(sig.hex()))
# The same item signed by the other key.
print("constexpr const char* kOtherSigHex = %s;" % json.dumps(other.sign(m).hex()))

# A cloud-storage record signed over its content.
content = b"cloud content \x00\x01"
cloud = {"category": "c", "key": "k", "content": base64.b64encode(content).decode(), "name": "n", "sort_fd": 1,
         "hash": "h", "time_stamp": 1700000000, "sign": base64.b64encode(signer.sign(content)).decode(),
         "pub_key": base64.b64encode(pub).decode(), "pub_keys": [base64.b64encode(pub).decode()]}
print("constexpr const char* kCloudJson = R\"(%s)\";" % json.dumps(cloud, separators=(",", ":")))
cloud_other = dict(cloud, sign=base64.b64encode(other.sign(content)).decode(),
                   pub_key=base64.b64encode(other_pub).decode())
print("constexpr const char* kCloudOtherJson = R\"(%s)\";" % json.dumps(cloud_other, separators=(",", ":")))
