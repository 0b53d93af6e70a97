"""The chain host's shipped settings and its refusal of settings without a
password: a host started without "pwd" or "imPwd" ends at once with an error
naming the missing setting, before it opens anything.

Usage: chain_host_settings_test.py <chain_host> <shipped settings file>
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    host, shipped_path = sys.argv[1], sys.argv[2]
    with open(shipped_path) as f:
        shipped = json.load(f)
    for key in ("pwd", "imPwd"):
        assert shipped.get(key), "the shipped settings carry no %r" % key
    with tempfile.TemporaryDirectory() as root:
        cases = [
            ("no pwd", "pwd", lambda s: s.pop("pwd")),
            ("empty pwd", "pwd", lambda s: s.update(pwd="")),
            ("no imPwd", "imPwd", lambda s: s.pop("imPwd")),
        ]
        for name, named, change in cases:
            settings = dict(shipped, conf=os.path.join(root, "conf"))
            change(settings)
            path = os.path.join(root, "settings.json")
            with open(path, "w") as f:
                json.dump(settings, f)
            r = subprocess.run([host, "-c", path], capture_output=True, text=True, timeout=60)
            assert r.returncode != 0, "%s: the host started (status 0)" % name
            assert '"%s" is not set' % named in r.stderr, "%s: stderr %r" % (name, r.stderr)
            assert not os.path.exists(os.path.join(root, "conf")), "%s: the host made its folder" % name
            print("ok:", name)


if __name__ == "__main__":
    main()
