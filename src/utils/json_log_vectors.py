#!/usr/bin/python3
# Expected texts for error_code_test.cpp and json_log_test.cpp, worked out
# independently of our code: UTF-8 bytes of the registered texts, and local
# times of instants (milliseconds since the Unix epoch) under POSIX TZ rules.
import os
import time

for text in ["成功", "系统错误--远程节点", "系统错误--自己节点"]:
    print(text, "".join("\\x%02X" % b for b in text.encode("utf-8")))

cases = [
    ("UTC0", 0),
    ("UTC0", 1700000000123),
    ("UTC0", 1700000000999),
    ("UTC0", -1),
    ("CST-8", 1700000000123),
    ("CET-1CEST,M3.5.0,M10.5.0/3", 1720000000500),
    ("CET-1CEST,M3.5.0,M10.5.0/3", 1705000000007),
]
for tz, ms in cases:
    os.environ["TZ"] = tz
    time.tzset()
    secs, millis = divmod(ms, 1000)
    print('{"%s", %d, "%s.%03d"},' % (tz, ms, time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(secs)), millis))
