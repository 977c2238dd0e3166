"""The other side of SPAKE2 exchanges, played by the python-spake2 library.

Reads a JSON list of cases on standard input; each case names the library's
side ("A" or "B"), the password, idA and idB, the ephemeral scalar (32 bytes,
little-endian, below the group order) and the message received from our
side (all hexadecimal). Prints one JSON object: the library's M and N points
and, per case, its outbound message and its key or the error it raised.
"""
import json
import sys

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.parameters.ed25519 import ParamsEd25519


def entropy_for(scalar_le):
    # The library draws 64 bytes and reads them as a big-endian number mod L.
    value = int.from_bytes(scalar_le, "little")
    return lambda n: value.to_bytes(n, "big")


def run(case):
    cls = SPAKE2_A if case["side"] == "A" else SPAKE2_B
    side = cls(bytes.fromhex(case["password"]), idA=bytes.fromhex(case["idA"]),
               idB=bytes.fromhex(case["idB"]),
               entropy_f=entropy_for(bytes.fromhex(case["scalar"])))
    out = {"message": side.start().hex()}
    try:
        out["key"] = side.finish(bytes.fromhex(case["inbound"])).hex()
    except Exception as e:  # the library refuses the message
        out["error"] = type(e).__name__
    return out


def main():
    cases = json.load(sys.stdin)
    json.dump({"M": ParamsEd25519.M.to_bytes().hex(),
               "N": ParamsEd25519.N.to_bytes().hex(),
               "results": [run(c) for c in cases]}, sys.stdout)


if __name__ == "__main__":
    main()
