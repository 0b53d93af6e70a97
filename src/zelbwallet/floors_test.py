#!/usr/bin/env python3
"""The wallet's floors, checked on its includes.

From the bottom: the settings (config/); the coin interface, amounts and key
derivation (wallet/common/); the Ethereum layer (wallet/evm/); the other
chains' layers, Solana (wallet/sol/), XRP (wallet/xrp/) and TRON
(wallet/tron/, which builds on the Ethereum layer's signer and ERC-20 call
data), none including another of them; the coins and their registry
(wallet/coins/). A file includes only wallet headers of its own floor or
below. Only the coins include the chain (the own chain's pay transaction),
only the TRON layer gRPC, only the Ethereum and XRP layers libsecp256k1 and
only the Solana layer libsodium. Tests and test helpers may include any
floor.

Usage: floors_test.py <the wallet's source folder>
"""

import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import floors  # noqa: E402

FLOORS = [
    ("settings", ["config"], False),
    ("coin interface", ["wallet/common"], False),
    ("Ethereum layer", ["wallet/evm"], False),
    ("other chains' layers", ["wallet/sol", "wallet/xrp", "wallet/tron"], True),
    ("coins", ["wallet/coins"], False),
]
ONLY = [
    (re.compile(r"^zelb_chain/"), ["wallet/coins"]),
    (re.compile(r"^grpcpp/"), ["wallet/tron"]),
    (re.compile(r"^secp256k1"), ["wallet/evm", "wallet/xrp"]),
    (re.compile(r"^sodium"), ["wallet/sol"]),
]


def check(root):
    return floors.check_folders(root, "zelbwallet/", FLOORS, ONLY)


if __name__ == "__main__":
    sys.exit(floors.main(check, __doc__, "wallet floors hold"))
