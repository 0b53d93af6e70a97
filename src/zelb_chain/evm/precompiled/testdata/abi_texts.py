#!/usr/bin/python3
"""The built-in contracts' interfaces as lists (names, argument types and
names, outputs, mutability), written out as the compact JSON descriptions
the program embeds, and, with pycryptodome's Keccak-256 over the canonical
signatures, the selectors and event ids the tests expect.

  ./abi_texts.py json reward|erc20|erc165|resolver   the JSON text
  ./abi_texts.py ids                                 selectors and ids
"""
import json
import sys

from Cryptodome.Hash import keccak


def k(b):
    h = keccak.new(digest_bits=256)
    h.update(b)
    return h.digest()


LIGHT = [("address", "addr"), ("address", "c"), ("uint256", "vote"), ("uint256", "score"),
         ("string", "cname"), ("uint256", "blockHeight"), ("string", "name")]
COMM = [("address", "addr"), ("address", "wit"), ("uint256", "vote"), ("string", "name"),
        ("uint256", "score"), ("uint256", "blockHeight")]
COMM_REWARD = COMM + [("uint256", "reward"), ("uint8", "rate"), ("uint256", "lightCount")]


def tup(comps, struct, name="", array=True):
    return {"components": [arg(t, n) for t, n in comps],
            "internalType": "struct " + struct + ("[]" if array else ""),
            "name": name, "type": "tuple[]" if array else "tuple"}


def arg(t, n="", indexed=None, internal=True):
    if isinstance(t, dict):
        return t
    a = {}
    if indexed is not None:
        a["indexed"] = indexed
    if internal:
        a["internalType"] = t
    a["name"] = n
    a["type"] = t
    return a


def fn(name, inputs, outputs=(), mut=None):
    if mut is None:
        mut = "nonpayable" if not outputs else "view"
    return {"inputs": [arg(*i) if isinstance(i, tuple) else i for i in inputs], "name": name,
            "outputs": [arg(*o) if isinstance(o, tuple) else o for o in outputs],
            "stateMutability": mut, "type": "function"}


def ev(name, inputs):
    return {"anonymous": False, "inputs": [arg(t, n, ix) for t, n, ix in inputs], "name": name, "type": "event"}


A = ("address", "")
U = ("uint256", "")
REWARD = [
    {"inputs": [], "stateMutability": "nonpayable", "type": "constructor"},
    ev("LogCommunityRewardPool", [("address", "community", True), ("uint256", "reward", False)]),
    ev("LogRewardHistory", [("address", "into", True), ("address", "from", True), ("uint256", "reward", False),
                            ("string", "name", False), ("uint8", "utype", False)]),
    ev("WithDrawReward", [("address", "addr", True), ("uint256", "reward", False)]),
    fn("addCommunity", [("address", "w"), ("uint8", "rate"), ("string", "name")], mut="payable"),
    fn("addLight", [("string", "name")], mut="payable"),
    fn("addVote", [("address", "c")], mut="payable"),
    fn("addrRate", [A], [("uint8", "")]),
    fn("allCReward", [A], [U]),
    fn("allLReward", [A], [U]),
    fn("allReward", [A], [U]),
    fn("allWReward", [A], [U]),
    fn("communityDistribute", []),
    fn("communityRewardPool", [A], [U]),
    fn("delCommunity", []),
    fn("delLight", []),
    fn("delVote", [("uint256", "vote")]),
    fn("deposit", [A], [U]),
    fn("distribute", [("address[]", "list"), ("uint256", "index"), ("uint256", "totalReward")]),
    fn("getAddrState", [("address", "addr")], [U]),
    fn("getAllCommunity", [], [tup(COMM, "Reward.Community")]),
    fn("getAllLight", [("uint256", "start"), ("uint256", "end")], [tup(LIGHT, "Reward.Light")]),
    fn("getCommVote", [("address", "addr")], [U]),
    fn("getCommunityList", [("address[]", "list")], [tup(COMM, "Reward.Community")]),
    fn("getCommunityListByWit", [("address", "w")], [tup(COMM, "Reward.Community")]),
    fn("getCommunityRewardList", [], [tup(COMM_REWARD, "Reward.CommunityReward")]),
    fn("getLightList", [("address[]", "list")], [tup(LIGHT, "Reward.Light")]),
    fn("getLightListByC", [("address", "c")], [tup(LIGHT, "Reward.Light")]),
    fn("getLightTotal", [], [U]),
    fn("getOwner", [], [A]),
    fn("getRate", [], [("uint8", "")]),
    fn("getRateAndVoteByAddrs", [("address[]", "addrs")], [("uint8[]", ""), ("uint256[]", "")]),
    fn("getRatio", [("address", "addr")], [("uint32", "")]),
    fn("getRoleTotal", [], [U, U]),
    fn("getWitByC", [("address", "c")], [A]),
    fn("getWitByL", [("address", "l")], [A]),
    fn("getWitnessInfo", [("address", "w")],
       [("address", "addr"), ("address", "wit"), ("uint8", "rate"), ("uint256", "reward"),
        ("uint256", "remainReward"), tup(COMM_REWARD, "Reward.CommunityReward", "communitys")]),
    fn("getWiteVote", [("address", "addr")], [U]),
    fn("lastRewardBlock", [], [U]),
    fn("lastVoteOp", [A], [U]),
    fn("lightMap", [A], [("address", "addr"), ("address", "c"), ("uint256", "vote"), ("uint256", "blockHeight"),
                         ("string", "name")]),
    fn("maxCommunityCount", [], [("uint16", "")]),
    fn("maxLightCount", [], [("uint16", "")]),
    fn("queryAllReward", [("address", "addr")], [U]),
    fn("remainCReward", [A], [U]),
    fn("remainLReward", [A], [U]),
    fn("remainReward", [A], [U]),
    fn("remainWReward", [A], [U]),
    fn("setRate", [("uint8", "rate")]),
    fn("setRoleLimit", [("uint16", "c"), ("uint16", "l")]),
    fn("transferOwner", [("address", "newOwner")]),
    fn("withDrawC", [("uint256", "_value")]),
    fn("withDrawL", [("uint256", "_value")]),
    fn("withDrawW", [("uint256", "_value")]),
    fn("witnessRewardPool", [A], [U]),
]


def old(name, inputs, outputs, constant, payable=False):
    mut = "payable" if payable else ("view" if constant else "nonpayable")
    return {"constant": constant, "inputs": [arg(t, n, internal=False) for t, n in inputs], "name": name,
            "outputs": [arg(t, n, internal=False) for t, n in outputs], "payable": payable,
            "stateMutability": mut, "type": "function"}


def oldev(name, inputs):
    return {"anonymous": False, "inputs": [arg(t, n, ix, internal=False) for t, n, ix in inputs], "name": name,
            "type": "event"}


ERC20 = [
    old("name", [], [("string", "")], True),
    old("approve", [("address", "_spender"), ("uint256", "_value")], [("bool", "success")], False),
    old("totalSupply", [], [("uint256", "")], True),
    old("transferFrom", [("address", "_from"), ("address", "_to"), ("uint256", "_value")], [("bool", "success")],
        False),
    old("decimals", [], [("uint8", "")], True),
    old("withdrawEther", [("uint256", "amount")], [], False),
    old("burn", [("uint256", "_value")], [("bool", "success")], False),
    old("unfreeze", [("uint256", "_value")], [("bool", "success")], False),
    old("balanceOf", [("address", "")], [("uint256", "")], True),
    old("owner", [], [("address", "")], True),
    old("symbol", [], [("string", "")], True),
    old("transfer", [("address", "_to"), ("uint256", "_value")], [], False),
    old("freezeOf", [("address", "")], [("uint256", "")], True),
    old("freeze", [("uint256", "_value")], [("bool", "success")], False),
    old("allowance", [("address", ""), ("address", "")], [("uint256", "")], True),
    {"inputs": [arg("uint256", "initialSupply", internal=False), arg("string", "tokenName", internal=False),
                arg("uint8", "decimalUnits", internal=False), arg("string", "tokenSymbol", internal=False)],
     "payable": False, "stateMutability": "nonpayable", "type": "constructor"},
    {"payable": True, "stateMutability": "payable", "type": "fallback"},
    oldev("Transfer", [("address", "from", True), ("address", "to", True), ("uint256", "value", False)]),
    oldev("Burn", [("address", "from", True), ("uint256", "value", False)]),
    oldev("Freeze", [("address", "from", True), ("uint256", "value", False)]),
    oldev("Unfreeze", [("address", "from", True), ("uint256", "value", False)]),
]

ERC165 = [fn("supportsInterface", [("bytes4", "interfaceID")], [("bool", "")])]

B32 = ("bytes32", "node")
RESOLVER = [
    {"inputs": [{"internalType": "contract ENS", "name": "_ens", "type": "address"}],
     "stateMutability": "nonpayable", "type": "constructor"},
    ev("ABIChanged", [("bytes32", "node", True), ("uint256", "contentType", True)]),
    ev("AddrChanged", [("bytes32", "node", True), ("address", "a", False)]),
    ev("AddressChanged", [("string", "node", True), ("uint256", "coinType", False), ("bytes", "newAddress", False)]),
    ev("AuthorisationChanged", [("bytes32", "node", True), ("address", "owner", True), ("address", "target", True),
                                ("bool", "isAuthorised", False)]),
    ev("ContenthashChanged", [("bytes32", "node", True), ("bytes", "hash", False)]),
    ev("InterfaceChanged", [("bytes32", "node", True), ("bytes4", "interfaceID", True),
                            ("address", "implementer", False)]),
    ev("NameChanged", [("bytes32", "node", True), ("string", "name", False)]),
    ev("PubkeyChanged", [("bytes32", "node", True), ("bytes32", "x", False), ("bytes32", "y", False)]),
    ev("TextChanged", [("bytes32", "node", True), ("string", "indexedKey", True), ("string", "key", False)]),
    fn("ABI", [B32, ("uint256", "contentTypes")], [U, ("bytes", "")]),
    fn("_delAddr", [B32, ("uint256", "coinType")]),
    fn("_delAddr", [B32]),
    fn("_setAddr", [B32, ("uint256", "coinType"), ("bytes", "a")]),
    fn("_setAddr", [B32, ("address", "a")]),
    fn("addr", [B32, ("uint256", "coinType")], [("bytes", "")]),
    fn("addrV1", [B32, ("string", "name"), ("uint256", "coinType")], [("bytes", "")]),
    fn("authorisations", [("bytes32", ""), A, A], [("bool", "")]),
    fn("contenthash", [B32], [("bytes", "")]),
    fn("delAddr", [B32, ("string", "name"), ("uint256", "coinType")]),
    fn("interfaceImplementer", [B32, ("bytes4", "interfaceID")], [A]),
    fn("multicall", [("bytes[]", "data")], [("bytes[]", "results")], mut="nonpayable"),
    fn("name", [B32], [("string", "")]),
    fn("pubkey", [B32], [("bytes32", "x"), ("bytes32", "y")]),
    fn("setABI", [B32, ("uint256", "contentType"), ("bytes", "data")]),
    fn("setAddr", [B32, ("string", "name"), ("uint256", "coinType"), ("bytes", "a")]),
    fn("setAuthorisation", [B32, ("address", "target"), ("bool", "isAuthorised")]),
    fn("setContenthash", [B32, ("bytes", "hash")]),
    fn("setInterface", [B32, ("bytes4", "interfaceID"), ("address", "implementer")]),
    fn("setName", [B32, ("string", "name")]),
    fn("setPubkey", [B32, ("bytes32", "x"), ("bytes32", "y")]),
    fn("setText", [B32, ("string", "key"), ("string", "value")]),
    fn("supportsInterface", [("bytes4", "interfaceID")], [("bool", "")], mut="pure"),
    fn("text", [B32, ("string", "key")], [("string", "")]),
]

TEXTS = {"reward": REWARD, "erc20": ERC20, "erc165": ERC165, "resolver": RESOLVER}


def canon(a):
    if a["type"].startswith("tuple"):
        return "(" + ",".join(canon(c) for c in a["components"]) + ")" + a["type"][5:]
    return a["type"]


def sig(e):
    return e["name"] + "(" + ",".join(canon(a) for a in e["inputs"]) + ")"


def main():
    if sys.argv[1] == "json":
        sys.stdout.write(json.dumps(TEXTS[sys.argv[2]], separators=(",", ":")))
        return
    for name, entries in TEXTS.items():
        for e in entries:
            if e["type"] == "function":
                print(name, "function", sig(e), k(sig(e).encode())[:4].hex())
            elif e["type"] == "event":
                print(name, "event", sig(e), k(sig(e).encode()).hex())


if __name__ == "__main__":
    main()
